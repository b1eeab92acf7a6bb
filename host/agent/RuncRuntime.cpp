/*
 * Drives container processes by running the runtime program once per command and reading the files
 * it leaves in the bundle. Building a first process runs "create", start() runs "start" and
 * destruction runs "delete"; any other process only gets its process.json written and comes into
 * being when start() runs "exec". After "create" and "exec" the pid file names the new process,
 * which is adopted into the reaper and opened as a pidfd. pid_, pidfd_ and abandoned_ are shared
 * under mutex_, and changed_ wakes a waitForExit() that began before there was a process.
 */
#include "RuncRuntime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "JSONCoding/JSONCoding.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using VantrelOS::UniqueDescriptor;

namespace {

// Runs the program to its end with the given descriptors 0, 1 and 2; its
// exit code.
int runProgram(ChildReaper& reaper, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::array<int, 3>& stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy without close-on-exec, so descriptors opened O_CLOEXEC, such as null_,
  // still reach the program as 0, 1 and 2.
  for (int i = 0; i < 3; ++i)
    posix_spawn_file_actions_adddup2(&actions, stdio[static_cast<std::size_t>(i)], i);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A blocked mask and ignored signals would survive the exec; the program starts with none
  // blocked and all at their default action.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argumentCopies = arguments;
  std::vector<std::string> environmentCopies = environment;
  std::vector<char*> argv;
  for (auto& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environmentCopies) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int spawnError = 0;
  // posix_spawn returns its error instead of setting errno, so it is kept in spawnError; the
  // callback then answers -1 and no exit is waited for.
  const pid_t pid = reaper.track([&] {
    pid_t child = -1;
    spawnError = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    return spawnError == 0 ? child : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pid < 0)
    throw RPCError(StatusCode::failedPrecondition,
                   "running " + arguments.front() + ": " + std::strerror(spawnError));
  return reaper.wait(pid).code;
}

// Receives the terminal an OCI runtime hands over on its console socket.
class ConsoleSocket {
 public:
  // Listens before the runtime is started, so its connection finds the socket there. The path must
  // leave room for the closing zero: sun_path has 108 bytes on Linux, so 107 characters fit.
  explicit ConsoleSocket(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
      throw RPCError(StatusCode::internalError, "console socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid() ||
        ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 1) != 0)
      throw RPCError(StatusCode::internalError, "console socket: " + std::string(std::strerror(errno)));
    receiver_ = std::thread([this] { receive(); });
  }
  ~ConsoleSocket() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (receiver_.joinable()) receiver_.join();
    ::unlink(path_.c_str());
  }

  // The terminal, once the runtime has ended.
  UniqueDescriptor take() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    // The shutdown ends a poll that is still waiting, so the join does not take the 30 seconds
    // when no runtime connected. After the join the receiver no longer touches master_, which
    // therefore needs no lock.
    if (receiver_.joinable()) receiver_.join();
    return std::move(master_);
  }

 private:
  void receive() {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;
    UniqueDescriptor connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
    // On a stream socket a descriptor travels with at least one byte of data, so one byte is read
    // along with the control message.
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(connection.get(), &message, MSG_CMSG_CLOEXEC) < 0) return;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        master_.reset(fd);
      }
    }
  }

  std::string path_;
  UniqueDescriptor socket_;
  UniqueDescriptor master_;
  std::thread receiver_;
};

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> findRuntime(const std::optional<std::string>& path,
                                       const std::string& searchPath) {
  const auto executable = [](const std::string& candidate) {
    struct stat status {};
    return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  // A named program that cannot be run gives none; the search path is not tried in its place.
  if (path) return executable(*path) ? path : std::nullopt;
  std::stringstream directories(searchPath);
  for (std::string directory; std::getline(directories, directory, ':');)
    if (!directory.empty() && executable(directory + "/runc")) return directory + "/runc";
  return std::nullopt;
}

std::string RuncProcess::runtimeID(const Launch& launch) {
  // Container "web" with process "p1" gives "web" if that is its first process and "web.p1" if it
  // is another.
  return launch.first ? launch.containerID : launch.containerID + "." + launch.id;
}

RuncProcess::RuncProcess(ChildReaper& reaper, ProcessStdio& stdio, const Launch& launch)
    : reaper_(reaper), stdio_(stdio), launch_(launch), null_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {
  if (!launch_.first) {
    // What "exec" runs: the process section of the spec.
    const auto spec = JSONCoding::decode<VantrelOCI::Spec>(readFile(launch_.bundle + "/config.json"));
    std::ofstream process(launch_.bundle + "/process.json", std::ios::trunc);
    process << JSONCoding::encode(*spec.process);
    return;
  }
  run("create", {"--bundle", launch_.bundle, "--pid-file", launch_.bundle + "/runtime.pid"},
      runtimeID(launch_));
  adoptProcess();
}

RuncProcess::~RuncProcess() {
  // The container belongs to its first process; another one leaves it alone. A failed delete is
  // only logged, since an exception must not leave a destructor.
  if (!launch_.first) return;
  try {
    run("delete", {"--force"}, runtimeID(launch_));
  } catch (const std::exception& error) {
    spdlog::warn("deleting container {}: {}", launch_.containerID, error.what());
  }
}

void RuncProcess::run(const std::string& command, std::vector<std::string> options,
                      const std::string& target) {
  const auto log = launch_.bundle + "/runtime.log";
  std::vector<std::string> arguments = {
      launch_.runtime, "--root", launch_.stateRoot, "--log", log, "--log-format", "text", command};
  arguments.insert(arguments.end(), options.begin(), options.end());
  // Commands that make a process hand it the streams, or its terminal
  // through the console socket.
  const bool makesProcess = command == "create" || command == "exec";
  // The console socket listens before the command runs and lives until the terminal is taken; its
  // destructor removes the socket file on a failure too.
  std::optional<ConsoleSocket> console;
  if (makesProcess && stdio_.terminal()) {
    console.emplace(launch_.bundle + "/console.sock");
    arguments.insert(arguments.end(), {"--console-socket", launch_.bundle + "/console.sock"});
  }
  arguments.push_back(target);
  // Commands such as "start" and "delete" make no process and get /dev/null, as does one whose
  // streams are a terminal.
  std::array<int, 3> descriptors{null_.get(), null_.get(), null_.get()};
  if (makesProcess && !stdio_.terminal()) descriptors = stdio_.processDescriptors();
  if (runProgram(reaper_, arguments, launch_.environment, descriptors) != 0)
    throw RPCError(StatusCode::failedPrecondition, launch_.runtime + " " + command + ": " + readFile(log));
  if (console) stdio_.adoptTerminal(console->take());
}

void RuncProcess::adoptProcess() {
  pid_t pid = -1;
  try {
    pid = static_cast<pid_t>(std::stol(readFile(launch_.bundle + "/runtime.pid")));
  } catch (const std::exception&) {
    throw RPCError(StatusCode::internalError, "the runtime left no process id");
  }
  // The runtime has gone: its process is the agent's now.
  reaper_.adopt(pid);
  std::lock_guard lock(mutex_);
  pid_ = pid;
  // A pidfd stays tied to one process even if the number is reused later, which is why signal()
  // sends through it.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  changed_.notify_all();
}

pid_t RuncProcess::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void RuncProcess::start() {
  if (launch_.first) {
    run("start", {}, runtimeID(launch_));
    return;
  }
  // "--detach" lets the runtime return once the process runs, as run() waits for the runtime to
  // end. The target is the container itself, not runtimeID().
  run("exec",
      {"--detach", "--pid-file", launch_.bundle + "/runtime.pid", "--process",
       launch_.bundle + "/process.json"},
      launch_.containerID);
  adoptProcess();
}

void RuncProcess::signal(int signal) const {
  std::lock_guard lock(mutex_);
  if (pid_ < 0) {
    // Not run yet: it ends as if the signal had ended it.
    abandoned_ = signal;
    changed_.notify_all();
    return;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
    if (errno == ESRCH) throw RPCError(StatusCode::notFound, "the process has ended");
    throw RPCError(StatusCode::invalidArgument,
                   "signal " + std::to_string(signal) + ": " + std::strerror(errno));
  }
}

ChildReaper::Exit RuncProcess::waitForExit() {
  pid_t pid = -1;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pid_ >= 0 || abandoned_; });
    // A process that signal 9 ended before it ran reports 128 + 9 = 137, the shell's convention,
    // with the present time as its end.
    if (pid_ < 0) return ChildReaper::Exit{128 + *abandoned_, std::chrono::system_clock::now()};
    pid = pid_;
  }
  // Waited for without mutex_, so that pid() and signal() go on working while this blocks.
  return reaper_.wait(pid);
}

}  // namespace agent
