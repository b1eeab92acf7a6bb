/*
 * Runs servers as child processes for tests and builds a private docker-registry on top of that.
 * The registry takes a locked local port, writes its configuration and any certificate or password
 * file into its own directory, starts the server and waits until the port accepts a connection. A
 * child's output goes to a log file, whose text ends up in the exception when a start fails.
 */
#include "RegistryFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

struct Socket {
  // May be -1 when no socket could be made; users either check it or let the next call fail.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Starts argv[0], looked up in PATH, with the caller's environment. If this throws, the destructor
// does not run, and there is no child to stop.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& logFile)
    : logFile_(logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Has to follow the opening of descriptor 1, since standard error becomes a copy of it and both
  // streams share the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number, so errno is not consulted.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv.at(0));
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A process that ignores SIGTERM for ten seconds is killed.
  for (int i = 0; i < 1000; ++i) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // A negative result other than EINTR means there is no child left to wait for, as when
    // isRunning() has already reaped it.
    if (done == pid_ || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// Polls without blocking: waitpid gives 0 while the child lives. The first call after its exit
// reaps it, and later calls fail with -1, so the answer stays false.
bool BackgroundProcess::isRunning() const {
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string BackgroundProcess::log() const {
  std::error_code error;
  if (!std::filesystem::exists(logFile_, error)) return {};
  return readFile(logFile_);
}

// Ports come from 20000-29999, below the kernel's ephemeral range, so no
// bind to port 0 and no outgoing connection takes one meanwhile; a lock file
// per port, held until the process ends, keeps parallel tests apart.
int freeLocalPort() {
  static std::mutex mutex;
  // Never closed here, so a port once returned is not given out again by this process: flock also
  // conflicts between two separate opens of one file.
  static std::vector<int> heldLocks;
  const std::lock_guard lock(mutex);

  const auto directory = std::filesystem::temp_directory_path() / "narvo-test-ports";
  std::filesystem::create_directories(directory);
  constexpr int first = 20000, count = 10000;
  // Spreads the starting points of parallel processes. Pid 1000 at time 1700000000 gives
  // 1707919000 % 10000 = 9000, so the search begins at port 29000 and wraps to 20000 after 29999.
  const int start =
      static_cast<int>((::getpid() * 7919u + static_cast<unsigned>(std::time(nullptr))) % count);
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    const auto lockPath = directory / (std::to_string(port) + ".lock");
    // Close-on-exec matters for the lock: a spawned server that inherited the descriptor would
    // keep the port locked after this process ends.
    const int lockFd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFd < 0) throw std::system_error(errno, std::generic_category(), "open " + lockPath.string());
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      continue;
    }
    Socket probe;
    auto address = loopback(port);
    // The lock only binds those who use it, so a trial bind finds ports taken by other programs.
    // The probe closes on return, which frees the port for the server.
    if (probe.fd >= 0 && ::bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      heldLocks.push_back(lockFd);
      return port;
    }
    ::close(lockFd);
  }
  throw std::runtime_error("no free test port in 20000-29999");
}

// Returns as soon as the file exists, even if the process has exited since; throws with the
// process's log when it exits first or the limit passes.
void waitForFile(const std::filesystem::path& file, const BackgroundProcess& process,
                 std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(file)) {
    if (!process.isRunning() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the server did not start: " + process.log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int waitForPortFile(const std::filesystem::path& portFile, const BackgroundProcess& process,
                    std::chrono::seconds limit) {
  waitForFile(portFile, process, limit);
  return std::stoi(readFile(portFile));
}

// Reports failure by returning false, unlike waitForFile, so the caller can collect the log and
// stop the process itself.
bool waitForLocalPort(int port, const BackgroundProcess& process, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket for each attempt, because one whose connect failed cannot portably be used
    // again.
    Socket socket;
    auto address = loopback(port);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (!process.isRunning()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

CertificateFiles makeSelfSignedCertificate(const std::filesystem::path& directory) {
  CertificateFiles files{directory / "certificate.pem", directory / "key.pem"};
  // "-nodes" leaves the key unencrypted, so the server can load it without a passphrase. The
  // address is also a subjectAltName because many TLS clients ignore the common name.
  const auto result =
      runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                  files.key.string(), "-out", files.certificate.string()});
  if (result.exitStatus != 0) throw std::runtime_error("openssl req failed: " + result.standardError);
  return files;
}

// Names the first missing program, asking for openssl and htpasswd only when the options lead the
// constructor to run them.
std::optional<std::string> RegistryFixture::unavailableReason(const Options& options) {
  std::vector<std::string> needed = {"docker-registry"};
  if (options.tls) needed.push_back("openssl");
  if (options.username && options.password) needed.push_back("htpasswd");
  for (const auto& program : needed)
    if (!haveProgram(program))
      return "needs " + program + " in PATH (packages docker-registry, openssl, apache2-utils)";
  return std::nullopt;
}

RegistryFixture::RegistryFixture(Options options) : options_(std::move(options)) {
  const auto root = directory_.path();
  std::string config =
      "version: 0.1\n"
      "log:\n  level: error\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: " +
      (root / "data").string() + "\n" + "  delete:\n    enabled: true\n";
  port_ = freeLocalPort();
  config += "http:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n";
  // The indented tls block belongs to "http:", so it must be appended before the top-level auth
  // section.
  if (options_.tls) {
    certificate_ = makeSelfSignedCertificate(root);
    config += "  tls:\n    certificate: " + certificate_.certificate.string() +
              "\n    key: " + certificate_.key.string() + "\n";
  }
  if (options_.username && options_.password) {
    // "-B" selects bcrypt, the only hash the registry's htpasswd authentication accepts; "-n"
    // prints the entry instead of writing a file.
    const auto result = runCommand({"htpasswd", "-Bbn", *options_.username, *options_.password});
    if (result.exitStatus != 0) throw std::runtime_error("htpasswd failed: " + result.standardError);
    writeFile(root / "htpasswd", result.standardOutput);
    config += "auth:\n  htpasswd:\n    realm: narvo-test\n    path: " + (root / "htpasswd").string() + "\n";
  }
  writeFile(root / "config.yml", config);

  process_.emplace(std::vector<std::string>{"docker-registry", "serve", (root / "config.yml").string()},
                   root / "registry.log");
  if (!waitForLocalPort(port_, *process_, peerStartLimit)) {
    // Copied first, since the log is read through process_, which the next line destroys.
    const auto log = process_->log();
    process_.reset();
    throw std::runtime_error("the registry did not start on port " + std::to_string(port_) + ": " + log);
  }
}

RegistryFixture::~RegistryFixture() {
  // Stops the server before any member is destroyed, so directory_, which holds its data and log,
  // is still there while it shuts down.
  process_.reset();
}

// Carries no scheme, as an image reference needs it; baseURL() adds the one that matches the tls
// option.
std::string RegistryFixture::hostAndPort() const {
  return host() + ":" + std::to_string(port_);
}

std::string RegistryFixture::baseURL() const {
  return (options_.tls ? "https://" : "http://") + hostAndPort();
}

}  // namespace testsupport
