/*
 * Runs programs with both output streams piped back, and reaps orphans beside them without taking
 * an exit status that a ChildProcess still needs. The constructor spawns the child and records its
 * pid in the shared set `owned`; wait() drains the pipes, collects the status and removes the pid.
 * The reaper thread consults the same set under the same mutex before it collects anything. A
 * ChildProcess destroyed before wait() has finished kills its process group and collects the child
 * itself.
 */
#include "builder-shim/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace buildershim {

namespace {

// The children a ChildProcess waits for; the orphan reaper leaves them alone.
std::mutex ownedMutex;
std::set<pid_t> owned;

}  // namespace

void startReapingOrphans() {
  std::thread([] {
    for (;;) {
      siginfo_t info{};
      // WNOWAIT only looks: the ended child stays collectable, so its owner can still get the
      // status if the pid turns out to be owned.
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
        // Without children waitid fails at once with ECHILD; the pause keeps the loop from
        // spinning until there are some.
        if (errno != EINTR) ::sleep(1);
        continue;
      }
      {
        std::lock_guard lock(ownedMutex);
        if (!owned.contains(info.si_pid)) {
          ::waitpid(info.si_pid, nullptr, WNOHANG);
          continue;
        }
      }
      // An owned child's end is its owner's to collect; look again shortly.
      ::usleep(200000);
    }
  }).detach();
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  int output[2];
  int error[2];
  // Close-on-exec keeps the pipe ends out of programs spawned meanwhile, where a stray write end
  // would hold back end of file. The copies dup2 makes on descriptors 1 and 2 lack the flag and
  // survive the exec.
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  if (::pipe2(error, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    throw std::runtime_error(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  // Its own process group, so that a signal reaches what it starts too.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  // A spawned program inherits the caller's signal mask; the empty set makes sure that signals
  // blocked in this thread still reach it.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int spawned = 0;
  {
    // Spawning and recording happen under one lock, so the reaper cannot see a child that exits at
    // once before its pid is in the set.
    std::lock_guard lock(ownedMutex);
    spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    if (spawned == 0) owned.insert(pid_);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  ::close(error[1]);
  // The parent's write ends are closed by now, so the reads can reach end of file once the child's
  // side has closed its own.
  output_ = output[0];
  error_ = error[0];
  if (spawned != 0) {
    ::close(output_);
    ::close(error_);
    throw std::runtime_error("cannot run " + arguments.front() + ": " + std::strerror(spawned));
  }
}

ChildProcess::~ChildProcess() {
  if (output_ >= 0) ::close(output_);
  if (error_ >= 0) ::close(error_);
  // Reached when construction succeeded but wait() did not finish, for instance because its
  // handler threw. The negative pid addresses the whole group, so what the program started is
  // killed as well.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(ownedMutex);
    owned.erase(pid_);
  }
}

void ChildProcess::signal(int number) {
  if (!reaped_) ::kill(-pid_, number);
}

int ChildProcess::wait(const OutputHandler& handler) {
  char buffer[16384];
  while (output_ >= 0 || error_ >= 0) {
    // poll ignores negative descriptors, so a stream that has been closed and set to -1 drops out
    // while the other is still read.
    pollfd watched[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hangup without data must lead to the read that
      // returns 0 and closes the stream.
      if (!watched[i].revents) continue;
      int& fd = i == 0 ? output_ : error_;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      handler(i == 0 ? Stream::output : Stream::error, buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(ownedMutex);
    owned.erase(pid_);
  }
  reaped_ = true;
  // SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, std::size_t limit) {
  ChildProcess child(arguments, environment);
  ProgramResult result;
  result.status = child.wait([&](ChildProcess::Stream, const char* data, std::size_t size) {
    // Output past the limit is dropped but still read, as a program facing a full pipe would block
    // and not end.
    if (result.output.size() < limit)
      result.output.append(data, std::min(size, limit - result.output.size()));
  });
  return result;
}

}  // namespace buildershim
