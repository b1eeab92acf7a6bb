/*
 * Starts the sandbox's first process with one clone3 call, so that the process, its namespaces and
 * its pidfd come into being together. The parent returns with the pid and the descriptor, while
 * the child goes into runSandboxChild.
 */
#include "sandbox/Launcher.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sandbox {

namespace {

#ifndef CLONE_PIDFD
constexpr std::uint64_t CLONE_PIDFD = 0x00001000;
#endif

// The kernel's clone3 arguments, first version.
struct CloneArguments {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t childTid;
  std::uint64_t parentTid;
  std::uint64_t exitSignal;
  std::uint64_t stack;
  std::uint64_t stackSize;
  std::uint64_t tls;
};

LaunchedProcess cloneChild(const ChildPlan& plan) {
  int pidfd = -1;
  CloneArguments arguments{};
  arguments.flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_PIDFD;
  arguments.pidfd = std::uint64_t(reinterpret_cast<std::uintptr_t>(&pidfd));
  arguments.exitSignal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot make the sandbox process");
  // With no CLONE_VM and no stack given, the child goes on from the call as after a fork, on a
  // copy of this memory, so plan is still readable here.
  if (pid == 0) runSandboxChild(plan);
  LaunchedProcess launched;
  launched.pid = pid_t(pid);
  launched.pidfd.reset(pidfd);
  return launched;
}

}  // namespace

LaunchedProcess launchSandboxProcess(const ChildPlan& plan) {
  return cloneChild(plan);
}

}  // namespace sandbox
