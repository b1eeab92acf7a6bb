/*
 * Supports the test suites with directories removed along with their owner, outside programs run
 * to completion, network namespaces, and small file, text and descriptor utilities. runCommand is
 * the path to outside programs: it spawns the child, pumps its three streams and fills a
 * CommandResult, which keyringItems and runExpectingSuccess then read. CapturedStandardStreams and
 * ScopedEnvironmentVariable change state of the whole process, saving the old state in the
 * constructor and putting it back in the destructor, so overlapping values must end in reverse
 * order of creation.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "CommandText.h"
#include "TemporaryDirectories.h"

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;

fs::path defaultBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; used as it is, it would make the directory relative to the
  // current one.
  return base && *base ? base : "/tmp";
}

fs::path baseOutsideTmp() {
  for (const fs::path& base : {fs::current_path(), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
    std::error_code error;
    // Symbolic links are resolved first, so a candidate that links into /tmp is judged by where it
    // really lies. A missing candidate sets the error and the next one is tried.
    const auto resolved = fs::canonical(base, error);
    if (!error && !resolved.string().starts_with("/tmp/") && ::access(resolved.c_str(), W_OK) == 0)
      return resolved;
  }
  throw std::runtime_error("no writable folder outside /tmp");
}

}  // namespace

TemporaryDirectoryIn::TemporaryDirectoryIn(const fs::path& base, const std::string& namePrefix) {
  std::string pattern = (base / (namePrefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the pattern must be writable and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TemporaryDirectoryIn::~TemporaryDirectoryIn() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

TemporaryDirectory::TemporaryDirectory() : TemporaryDirectoryIn(defaultBase(), "narvo-test-") {}

// The brief prefix leaves room where path length is limited: /tmp/n-XXXXXX has 13 characters,
// against 22 with the prefix above.
ShortTemporaryDirectory::ShortTemporaryDirectory() : TemporaryDirectoryIn(defaultBase(), "n-") {}

TemporaryDirectoryOutsideTmp::TemporaryDirectoryOutsideTmp()
    : TemporaryDirectoryIn(baseOutsideTmp(), "narvo-build-context-") {}

namespace {

// Setting the descriptor to -1 makes a second call harmless and tells the poll loop that this
// stream is finished.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the child, while dup2 clears the flag on 0, 1 and
  // 2. A child that inherited the write end of its own input would never see that input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::system_error(errno, std::generic_category(), "pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child has its copies by now. The parent must close its own, or the output pipes would keep
  // a writer and never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv.at(0));
  }

  CommandResult result;
  int inFd = in[1], outFd = out[0], errFd = err[0];
  size_t written = 0;
  // With nothing to send, closing at once lets a child that reads its input see the end of it.
  if (input.empty()) closeIfOpen(inFd);
  // Both outputs are read in one loop, not one after the other, so a child filling standard error
  // is not left stuck while standard output is awaited.
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    // poll skips negative descriptors and leaves their revents at 0, so finished streams can keep
    // their slots.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      // A pipe whose writers are gone may report POLLHUP alone; the read then returns 0 and the
      // stream is closed, which lets the loop end.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 0 ? result.standardOutput : result.standardError).append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        closeIfOpen(fd);
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      // A write may take only part of the input; written marks where the next round goes on.
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) closeIfOpen(inFd);
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty PATH entries, which a shell takes as the current directory, are skipped.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool isRoot() {
  return ::geteuid() == 0;
}

// Once entered, later calls keep it: suites whose main has entered it share
// fixtures with suites that enter it themselves.
void enterPrivateNetworkNamespace() {
  static bool entered = false;
  if (entered || !isRoot()) return;
  // unshare moves only the calling thread; threads and processes it starts later inherit the
  // namespace. On failure entered stays false, so a later call tries again.
  if (::unshare(CLONE_NEWNET) != 0) return;
  entered = true;
  // A new network namespace starts with its loopback down.
  runCommand({"ip", "link", "set", "lo", "up"});
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

bool havePrivateKeyring() {
  const char* privateKeyring = std::getenv("NARVO_PRIVATE_KEYRING");
  return privateKeyring != nullptr && std::string(privateKeyring) == "1";
}

std::vector<KeyringItem> keyringItems(const std::vector<std::string>& attributes) {
  // secret-tool writes an item's attributes on standard error and the rest
  // on standard output: one unbuffered stream keeps each item's lines
  // together, after the path line that starts it.
  std::vector<std::string> argv = {"sh", "-c",
                                   "exec stdbuf -o0 secret-tool search --all --unlock \"$@\" 2>&1", "sh"};
  // The last "sh" above becomes $0, so the attributes arrive as "$@", each one intact without any
  // quoting.
  argv.insert(argv.end(), attributes.begin(), attributes.end());
  const auto result = runCommand(argv);
  std::vector<KeyringItem> items;
  std::istringstream lines(result.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[/")) {
      items.emplace_back();
      continue;
    }
    // Only the first separator splits: "label = a = b" gives the key "label" and the value "a =
    // b". Lines without one, or before the first path line, are dropped.
    const auto separator = line.find(" = ");
    if (separator != std::string::npos && !items.empty())
      items.back()[line.substr(0, separator)] = line.substr(separator + 3);
  }
  return items;
}

void inEmptyNetworkNamespace(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      // Only this thread changes namespace; the rest of the program stays where it was.
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
      work();
    } catch (...) {
      // An exception leaving the thread's function would terminate the program, so it is carried
      // over and rethrown after the join.
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

std::string describe(const CommandResult& result) {
  return "exit " + std::to_string(result.exitStatus) + "\nstdout:\n" + result.standardOutput + "\nstderr:\n" +
         result.standardError;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

CapturedStandardStreams::CapturedStandardStreams() {
  // Text buffered before the capture belongs to the original streams, so it must go out before the
  // descriptors change.
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd : {1, 2}) {
    saved_[fd - 1] = ::dup(fd);
    const auto file = directory_ / std::to_string(fd);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
}

CapturedStandardStreams::~CapturedStandardStreams() {
  // Flushing comes before the restore, so captured text still lands in the files; directory_ is
  // removed only after this body ends.
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd : {1, 2}) {
    ::dup2(saved_[fd - 1], fd);
    ::close(saved_[fd - 1]);
  }
}

std::string CapturedStandardStreams::output() const {
  // Text still in the stdio buffer has not reached the file yet.
  std::fflush(stdout);
  return readFile(directory_ / "1");
}

std::string CapturedStandardStreams::error() const {
  std::fflush(stderr);
  return readFile(directory_ / "2");
}

std::chrono::milliseconds timeTaken(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  // The cast truncates, so 1.9 ms counts as 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

long sendWithDescriptors(int socket, std::span<const std::uint8_t> bytes, std::span<const int> descriptors) {
  constexpr std::size_t most = 253;
  if (descriptors.size() > most) return -1;
  iovec data{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // The buffer is sized for the largest allowed count, which keeps it on the stack, and aligned
  // for the cmsghdr written into it.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * most)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control;
    // msg_controllen includes the padding after the data, cmsg_len does not: for one descriptor on
    // 64-bit Linux they are 24 and 20.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // The iteration order of a directory is unspecified; sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string runExpectingSuccess(const std::vector<std::string>& argv) {
  auto result = runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << argv[0] << " " << argv[1] << ": " << result.standardError;
  return result.standardOutput;
}

std::filesystem::path fixturesDir() {
  return NARVO_FIXTURES_DIR;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate getenv's pointer. An empty previous_
  // means the variable was unset, which differs from set to "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace testsupport
