#include "launchd/Supervisor.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelOS/Command.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/Path.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "xpc/ServiceSocket.h"

namespace launchd {

namespace {

using Clock = std::chrono::steady_clock;

// The status recorded when the program could not be started at all.
constexpr int startFailureStatus = 127;

// The environment a job starts with: a small base, as a fresh login session
// has, with the job's own variables over it. The runtime directory (and the
// session bus, when there is one) is always passed on so that the job finds
// the same service sockets as its clients.
std::vector<std::string> jobEnvironment(const JobDefinition& job,
                                        const std::filesystem::path& runtimeDirectory) {
  std::map<std::string, std::string> environment;
  environment["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  if (const passwd* user = ::getpwuid(::getuid())) {
    environment["HOME"] = user->pw_dir ? user->pw_dir : "/";
    environment["USER"] = environment["LOGNAME"] = user->pw_name ? user->pw_name : "";
    environment["SHELL"] = user->pw_shell && *user->pw_shell ? user->pw_shell : "/bin/sh";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    environment["XDG_RUNTIME_DIR"] = runtime;
  else
    environment["XDG_RUNTIME_DIR"] = runtimeDirectory.string();
  // The session's bus, as a login session's services have it: the keyring
  // that holds registry logins is reached through it.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus)
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
  for (const auto& [name, value] : job.environment) environment[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

// Descriptors owned by the supervisor for the standard streams of one start.
std::optional<VantrelOS::FileHandle> openStream(const std::optional<std::string>& path, int flags) {
  if (!path) return std::nullopt;
  const int fd = ::open(path->c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return VantrelOS::FileHandle(fd, true);
}

class Supervision {
 public:
  Supervision(const JobDefinition& job, std::filesystem::path jobDirectory,
              std::filesystem::path runtimeDirectory, SupervisorTimings timings, const sigset_t& signals)
      : job_(job),
        jobDirectory_(std::move(jobDirectory)),
        environment_(jobEnvironment(job, runtimeDirectory)),
        timings_(timings),
        signals_(::signalfd(-1, &signals, SFD_CLOEXEC)) {
    if (!signals_.valid()) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    state_.supervisor = ::getpid();
    listenOnServices();
  }

  // Runs at-load work, tells the waiting `launchctl` through `ready`, then
  // serves requests until the job is unloaded.
  [[noreturn]] void run(int ready) {
    JobStore::writeState(jobDirectory_, state_);
    if (!job_.disabled && (job_.runAtLoad || job_.keepAlive)) start();
    (void)!::write(ready, "1", 1);
    ::close(ready);

    for (;;) {
      const auto [signal, demanded] = waitForEvent();
      if (signal == SIGCHLD)
        reap();
      else if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP)
        unload();
      else if (signal == SIGUSR1 && !stopping_ && state_.pid == 0)
        start();
      else if (signal == SIGUSR2 && !stopping_)
        restart();
      if (demanded && !stopping_ && state_.pid == 0) startOnDemand();
      onDeadlines();
    }
  }

 private:
  struct Event {
    int signal = 0;         // 0 when none arrived
    bool demanded = false;  // a client waits on a service of the job
  };

  // The job's services are there from its load on: a client may connect at
  // once, and its connection waits until the job accepts it. A name some
  // other process serves already is left to that process.
  void listenOnServices() {
    std::vector<std::string> names;
    for (const auto& name : job_.machServices) {
      if (!xpc::canHandOver(name)) continue;
      try {
        services_.push_back(xpc::listenOnService(name));
        names.push_back(name);
      } catch (const std::exception&) {
      }
    }
    if (!names.empty())
      environment_.push_back(std::string(xpc::handedSocketsVariable) + "=" + xpc::handedSocketsValue(names));
  }

  // Waits for a signal, a deadline, or, while the job has no process and no
  // start is pending, a client connecting to one of its services.
  Event waitForEvent() {
    std::vector<pollfd> watched{{signals_.get(), POLLIN, 0}};
    if (!stopping_ && !job_.disabled && state_.pid == 0 && !startAt_)
      for (const auto& service : services_) watched.push_back({service.fd(), POLLIN, 0});
    std::optional<Clock::time_point> deadline = startAt_;
    if (killAt_ && (!deadline || *killAt_ < *deadline)) deadline = killAt_;
    int timeout = -1;
    if (deadline) {
      const auto remaining = std::max(Clock::duration::zero(), *deadline - Clock::now());
      // Rounded up, so that the deadline has passed when the wait ends.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count());
    }
    Event event;
    if (::poll(watched.data(), watched.size(), timeout) <= 0) return event;
    if (watched[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == sizeof info)
        event.signal = static_cast<int>(info.ssi_signo);
    }
    for (std::size_t i = 1; i < watched.size(); ++i)
      if (watched[i].revents & POLLIN) event.demanded = true;
    return event;
  }

  // A start that a client asks for keeps the same pace as a restart of a
  // job that is kept alive.
  void startOnDemand() {
    const auto earliest = lastStart_ + timings_.throttleInterval;
    if (state_.runs > 0 && Clock::now() < earliest)
      startAt_ = earliest;
    else
      start();
  }

  void onDeadlines() {
    const auto now = Clock::now();
    if (killAt_ && now >= *killAt_) {
      if (state_.pid) ::kill(-state_.pid, SIGKILL);
      killAt_.reset();
    }
    if (startAt_ && now >= *startAt_) {
      startAt_.reset();
      if (!stopping_ && state_.pid == 0) start();
    }
  }

  void start() {
    startAt_.reset();
    ++state_.runs;
    lastStart_ = Clock::now();
    try {
      const std::string& name = job_.program ? *job_.program : job_.programArguments.front();
      auto executable = VantrelOS::Path::lookPath(name, pathOf(environment_));
      if (!executable) throw std::system_error(ENOENT, std::generic_category());
      std::vector<std::string> arguments(job_.programArguments.begin() + 1, job_.programArguments.end());
      VantrelOS::Command command(executable->string(), arguments, environment_, job_.workingDirectory);
      // The handles close when this function returns; the child has its copies.
      auto in = openStream(job_.standardInPath, O_RDONLY);
      auto out = openStream(job_.standardOutPath, O_WRONLY | O_CREAT | O_APPEND);
      auto err = openStream(job_.standardErrorPath, O_WRONLY | O_CREAT | O_APPEND);
      command.stdin = in;
      command.stdout = out;
      command.stderr = err;
      // The services' sockets become descriptors 3, 4, ... of the job.
      for (const auto& service : services_) command.extraFiles.emplace_back(service.fd(), false);
      command.attrs.setsid = true;
      // A job never outlives its supervisor: once that is gone (killed
      // outright, say) nothing could stop the job any more.
      command.attrs.pdeathSignal = SIGKILL;
      command.start();
      state_.pid = command.pid();
    } catch (const std::exception&) {
      state_.pid = 0;
      state_.lastExitStatus = startFailureStatus;
      if (job_.keepAlive) startAt_ = lastStart_ + timings_.throttleInterval;
    }
    JobStore::writeState(jobDirectory_, state_);
  }

  static std::string pathOf(const std::vector<std::string>& environment) {
    for (const auto& entry : environment)
      if (entry.starts_with("PATH=")) return entry.substr(5);
    return {};
  }

  void restart() {
    if (state_.pid == 0) {
      start();
      return;
    }
    restartRequested_ = true;
    terminate();
  }

  void terminate() {
    ::kill(-state_.pid, SIGTERM);
    if (!killAt_) killAt_ = Clock::now() + timings_.exitTimeout;
  }

  void unload() {
    stopping_ = true;
    startAt_.reset();
    if (state_.pid == 0) finish();
    terminate();
  }

  void reap() {
    for (;;) {
      int status = 0;
      const pid_t child = ::waitpid(-1, &status, WNOHANG);
      if (child <= 0) return;
      if (child != state_.pid) continue;
      // Whatever the job left behind in its process group goes with it.
      ::kill(-child, SIGKILL);
      state_.pid = 0;
      state_.lastExitStatus = VantrelOS::Command::toExitStatus(status);
      killAt_.reset();
      JobStore::writeState(jobDirectory_, state_);
      if (stopping_) finish();
      if (restartRequested_) {
        restartRequested_ = false;
        start();
      } else if (job_.keepAlive) {
        startAt_ = std::max(Clock::now(), lastStart_ + timings_.throttleInterval);
      }
    }
  }

  [[noreturn]] void finish() {
    for (const auto& service : services_) service.unlinkIfOwned();
    std::error_code error;
    std::filesystem::remove_all(jobDirectory_, error);
    std::_Exit(0);  // the lock goes with the process
  }

  JobDefinition job_;
  std::filesystem::path jobDirectory_;
  std::vector<std::string> environment_;
  SupervisorTimings timings_;
  VantrelOS::UniqueDescriptor signals_;
  std::vector<xpc::ListeningSocket> services_;
  JobState state_;
  bool stopping_ = false;
  bool restartRequested_ = false;
  Clock::time_point lastStart_{};
  std::optional<Clock::time_point> startAt_;
  std::optional<Clock::time_point> killAt_;
};

// In the detached process: standard streams to the null device, every other
// inherited descriptor closed but the readiness pipe, the job's lock taken.
[[noreturn]] void becomeSupervisor(const JobDefinition& job, const std::filesystem::path& jobDirectory,
                                   const std::filesystem::path& runtimeDirectory, SupervisorTimings timings,
                                   int ready) {
  // Out of the way of the standard streams first, whatever number it had.
  ready = ::fcntl(ready, F_DUPFD, 10);
  const int null = ::open("/dev/null", O_RDWR);
  if (ready < 0 || null < 0) std::_Exit(1);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (::dup2(ready, 3) < 0) std::_Exit(1);
  ready = 3;
  ::syscall(SYS_close_range, 4U, ~0U, 0U);
  // Jobs without a working directory of their own start at the root, and the
  // supervisor keeps no directory of its caller busy.
  if (::chdir("/") != 0) std::_Exit(1);

  const auto lockPath = jobDirectory / "lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) std::_Exit(1);

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  // SIGCHLD must not be ignored, or exited jobs would be reaped unseen.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &defaultAction, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    Supervision(job, jobDirectory, runtimeDirectory, timings, set).run(ready);
  } catch (...) {
    std::error_code error;
    std::filesystem::remove_all(jobDirectory, error);
    std::_Exit(1);
  }
}

}  // namespace

void startSupervisor(const JobDefinition& job, const std::filesystem::path& jobDirectory,
                     const std::filesystem::path& runtimeDirectory, SupervisorTimings timings) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  VantrelOS::UniqueDescriptor readEnd(channel[0]);
  VantrelOS::UniqueDescriptor writeEnd(channel[1]);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (intermediate == 0) {
    // A new session without a terminal, and a second fork so that the
    // supervisor is nobody's child but init's (or the session's subreaper).
    ::setsid();
    const pid_t supervisor = ::fork();
    if (supervisor == 0) becomeSupervisor(job, jobDirectory, runtimeDirectory, timings, writeEnd.release());
    std::_Exit(supervisor < 0 ? 1 : 0);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  char byte = 0;
  ssize_t n;
  do n = ::read(readEnd.get(), &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) throw std::runtime_error("the job's supervisor did not start");
}

}  // namespace launchd
