#include "BuiltinRuntime.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "ContainerProcess.h"
#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using VantrelOS::UniqueDescriptor;

namespace {

// The namespaces the new process gets at its creation. The cgroup namespace
// is made later by the process itself, once it is in its groups; one named
// by a path is joined by the process too, except the PID namespace, which
// only a parent can give.
int namespacesAtCreation(const VantrelOCI::Spec& spec) {
  int flags = 0;
  if (!spec.linux) return flags;
  for (const auto& ns : spec.linux->namespaces) {
    if (!ns.path.empty()) continue;
    switch (ns.type) {
      case VantrelOCI::LinuxNamespaceType::pid:
        flags |= CLONE_NEWPID;
        break;
      case VantrelOCI::LinuxNamespaceType::network:
        flags |= CLONE_NEWNET;
        break;
      case VantrelOCI::LinuxNamespaceType::uts:
        flags |= CLONE_NEWUTS;
        break;
      case VantrelOCI::LinuxNamespaceType::mount:
        flags |= CLONE_NEWNS;
        break;
      case VantrelOCI::LinuxNamespaceType::ipc:
        flags |= CLONE_NEWIPC;
        break;
      case VantrelOCI::LinuxNamespaceType::user:
        throw RPCError(StatusCode::invalidArgument, "user namespaces are not supported");
      case VantrelOCI::LinuxNamespaceType::cgroup:
        break;
    }
  }
  return flags;
}

std::optional<std::string> pidNamespacePath(const VantrelOCI::Spec& spec) {
  if (spec.linux)
    for (const auto& ns : spec.linux->namespaces)
      if (ns.type == VantrelOCI::LinuxNamespaceType::pid && !ns.path.empty()) return ns.path;
  return std::nullopt;
}

// Everything the child needs, prepared before the fork: after it, a copy of
// this multi-threaded process may only make system calls.
struct ChildPlan {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  char* envp[1] = {nullptr};
  int stdio[3] = {-1, -1, -1};
  int control = -1;
  int program = -1;
  unsigned long flags = 0;
};

[[noreturn]] void runChild(const ChildPlan& plan) {
  // Move everything above the numbers it is about to take, then into place.
  int moved[5];
  const int sources[5] = {plan.stdio[0], plan.stdio[1], plan.stdio[2], plan.control, plan.program};
  for (int i = 0; i < 5; ++i) {
    moved[i] = ::fcntl(sources[i], F_DUPFD, 100);
    if (moved[i] < 0) ::_exit(126);
  }
  for (int i = 0; i < 5; ++i)
    if (::dup2(moved[i], i) < 0) ::_exit(126);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  ::syscall(SYS_close_range, 5, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, 4, "", plan.argv.data(), plan.envp, AT_EMPTY_PATH);
  ::_exit(127);
}

pid_t cloneChild(const ChildPlan& plan, UniqueDescriptor& pidfd) {
  // Like fork, with the new namespaces: the child continues on a copy of this stack.
  const long pid = ::syscall(SYS_clone, plan.flags | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (pid == 0) runChild(plan);
  if (pid < 0) return -1;
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return static_cast<pid_t>(pid);
}

std::string receiveMessage(int control) {
  char buffer[4096];
  for (;;) {
    const auto count = ::recv(control, buffer, sizeof buffer, 0);
    if (count >= 0) return std::string(buffer, static_cast<std::size_t>(count));
    if (errno != EINTR) return {};
  }
}

void sendWord(int control, char word) {
  if (::send(control, &word, 1, MSG_NOSIGNAL) != 1)
    throw RPCError(StatusCode::internalError, "the container process went away during its set-up");
}

}  // namespace

BuiltinProcess::BuiltinProcess(ChildReaper& reaper, int agentProgram, const VantrelOCI::Spec& spec,
                               const Launch& launch)
    : reaper_(reaper) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw RPCError(StatusCode::internalError, "socketpair: " + std::string(std::strerror(errno)));
  control_.reset(pair[0]);
  UniqueDescriptor childControl(pair[1]);

  ChildPlan plan;
  plan.arguments = {"revovid", containerProcessFlag, launch.bundle};
  if (launch.joining) {
    plan.arguments.insert(plan.arguments.end(), {"join", std::to_string(*launch.joining)});
  } else {
    plan.arguments.emplace_back("create");
    plan.flags = static_cast<unsigned long>(namespacesAtCreation(spec));
  }
  for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (int i = 0; i < 3; ++i) plan.stdio[i] = launch.stdio[static_cast<std::size_t>(i)];
  plan.control = childControl.get();
  plan.program = agentProgram;

  // A PID namespace to join is the parent's to give: a thread of our own
  // enters it, so that only its children are born there.
  std::optional<std::string> pidNamespace;
  if (launch.joining)
    pidNamespace = "/proc/" + std::to_string(*launch.joining) + "/ns/pid";
  else
    pidNamespace = pidNamespacePath(spec);
  int spawnError = 0;
  std::thread spawner([&] {
    if (pidNamespace) {
      UniqueDescriptor ns(::open(pidNamespace->c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWPID) != 0) {
        spawnError = errno;
        return;
      }
    }
    pid_ = reaper_.track([&] { return cloneChild(plan, pidfd_); });
    if (pid_ < 0) spawnError = errno;
  });
  spawner.join();
  childControl.reset();
  if (pid_ < 0)
    throw RPCError(StatusCode::internalError,
                   "starting the container process: " + std::string(std::strerror(spawnError)));

  try {
    if (launch.groups) launch.groups->add(pid_);
    sendWord(control_.get(), 'P');
    const auto answer = receiveMessage(control_.get());
    if (answer == "R") return;
    throw RPCError(StatusCode::failedPrecondition, answer.size() > 1 && answer.front() == 'E'
                                                       ? answer.substr(1)
                                                       : "the container process ended during its set-up");
  } catch (const std::exception&) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    waitForExit();
    throw;
  }
}

BuiltinProcess::~BuiltinProcess() {
  if (waited_) return;
  // Nobody waits for it any more: it ends, and the reaper drops its status.
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  reaper_.forget(pid_);
}

void BuiltinProcess::start() {
  sendWord(control_.get(), 'S');
  // The socket closes with a successful exec; otherwise the reason comes.
  const auto answer = receiveMessage(control_.get());
  control_.reset();
  if (answer.empty()) return;
  throw RPCError(StatusCode::failedPrecondition, answer.size() > 1 ? answer.substr(1) : answer);
}

void BuiltinProcess::signal(int signal) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
    if (errno == ESRCH) throw RPCError(StatusCode::notFound, "the process has ended");
    throw RPCError(StatusCode::invalidArgument,
                   "signal " + std::to_string(signal) + ": " + std::string(std::strerror(errno)));
  }
}

ChildReaper::Exit BuiltinProcess::waitForExit() {
  waited_ = true;
  return reaper_.wait(pid_);
}

}  // namespace agent
