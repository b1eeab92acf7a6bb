// The operations of a running container besides start, stop and copies:
// more processes, the init process's signals, waits, resizes and input,
// vsock connections, statistics and filesystem operations.
#include <future>

#include "Vantrel/LinuxContainer.h"
#include "Vantrel/Revovid.h"
#include "VantrelError/VantrelError.h"

namespace Vantrel {

// Takes the already locked state, so both exec() overloads can share it while holding state_'s
// lock. The process is built and registered here but not started; that is left to whoever receives
// it.
std::shared_ptr<LinuxProcess> LinuxContainer::execLocked(State& state, const std::string& id,
                                                         const LinuxProcessConfiguration& configuration) {
  auto& started = startedState(state, "exec");
  auto spec = generateRuntimeSpec();
  // Replaces the whole process section. An exec'd process therefore takes nothing from the init
  // process's configuration, and its arguments do not carry the "/.vt-init" prefix that
  // generateRuntimeSpec() may have added.
  spec.process = configuration.toOCI();
  auto stdio = stdioOnHostPorts(configuration, ports_);
  auto agent = started.vm->dialAgent();
  // The container owns the process through vendedProcesses and the process owns the callback
  // below. A shared pointer in that callback would close a cycle and keep both alive, so it
  // captures a weak one and does nothing once the container is gone.
  std::weak_ptr<LinuxContainer> container = weak_from_this();
  auto process =
      std::make_shared<LinuxProcess>(id, id_, std::move(spec), std::move(stdio), config_.ociRuntimePath,
                                     std::move(agent), started.vm, logger_, [container, id] {
                                       if (auto owner = container.lock()) owner->removeProcess(id);
                                     });
  started.vendedProcesses[id] = process;
  return process;
}

std::shared_ptr<LinuxProcess> LinuxContainer::exec(const std::string& id,
                                                   LinuxProcessConfiguration configuration) {
  return state_.withLock([&](State& state) { return execLocked(state, id, configuration); });
}

std::shared_ptr<LinuxProcess> LinuxContainer::exec(
    const std::string& id, const std::function<void(LinuxProcessConfiguration&)>& configure) {
  return state_.withLock([&](State& state) {
    // Checked before configure runs, so the caller's function is not invoked for a container that
    // is not started. execLocked() looks the state up again for its own use.
    startedState(state, "exec");
    LinuxProcessConfiguration configuration;
    configure(configuration);
    return execLocked(state, id, configuration);
  });
}

void LinuxContainer::removeProcess(const std::string& id) {
  state_.withLock([&](State& state) {
    // In any other state there is no process table left to edit, so a late callback is simply
    // ignored.
    if (auto* started = std::get_if<StartedState>(&state)) started->vendedProcesses.erase(id);
  });
}

void LinuxContainer::kill(Signal signal) {
  // Signals the init process only; processes made by exec() are signalled through their own
  // objects.
  state_.withLock([&](State& state) { startedState(state, "kill").process->kill(signal); });
}

ExitStatus LinuxContainer::wait(std::optional<std::int64_t> timeoutInSeconds) {
  // The lock only guards the look-up: a waiter holds up nothing else.
  auto process = state_.withLock([&](State& state) { return startedState(state, "wait").process; });
  // The wait runs on another thread, but get() blocks this one until it ends and passes on its
  // result or exception. The captured shared pointer keeps the process object alive even if the
  // container changes state meanwhile.
  return std::async(std::launch::async,
                    [process, timeoutInSeconds] { return process->wait(timeoutInSeconds); })
      .get();
}

void LinuxContainer::resize(VantrelOS::Terminal::Size size) {
  state_.withLock([&](State& state) { startedState(state, "resize").process->resize(size); });
}

void LinuxContainer::closeStdin() {
  state_.withLock([&](State& state) { startedState(state, "closeStdin").process->closeStdin(); });
}

VantrelOS::FileHandle LinuxContainer::dialVsock(std::uint32_t port) {
  return state_.withLock([&](State& state) { return startedState(state, "dialVsock").vm->dial(port); });
}

ContainerStatistics LinuxContainer::statistics(StatCategory categories) {
  return state_.withLock([&](State& state) {
    auto& started = startedState(state, "statistics");
    return withAgent(*started.vm, [&](VirtualMachineAgent& agent) {
      // Only this container's id is asked for, so the first entry is the answer and an empty list
      // means the agent does not know the container.
      auto answer = agent.containerStatistics({id_}, categories);
      if (answer.empty())
        throw VantrelError(VantrelError::Code::notFound, "statistics for container " + id_ + " not found");
      return answer.front();
    });
  });
}

std::filesystem::path LinuxContainer::guestPath(const std::filesystem::path& inContainer) const {
  // relative_path() drops the leading slash. Joining an absolute path with operator/ would discard
  // root() altogether: "/etc/hosts" has to become root() followed by "etc/hosts", not "/etc/hosts"
  // of the guest itself.
  return std::filesystem::path(root()) / inContainer.relative_path();
}

void LinuxContainer::filesystemOperation(FilesystemOperation operation, const std::string& path) {
  guestFilesystemOperation(operation, guestPath(path).string());
}

void LinuxContainer::writableLayerOperation(FilesystemOperation operation) {
  if (!writableLayer_)
    throw VantrelError(VantrelError::Code::invalidState, "container " + id_ + " has no writable layer");
  guestFilesystemOperation(operation, writableLayerRoot());
}

void LinuxContainer::guestFilesystemOperation(FilesystemOperation operation, const std::string& guestPath) {
  state_.withLock([&](State& state) {
    auto& started = startedState(state, "filesystemOperation");
    withAgent(*started.vm, [&](VirtualMachineAgent& agent) {
      // The operation belongs to the Revovid agent and not to the general agent interface, so any
      // other agent type is refused as unsupported.
      auto* revovid = dynamic_cast<Revovid*>(&agent);
      if (!revovid)
        throw VantrelError(VantrelError::Code::unsupported, "filesystemOperation requires Revovid agent");
      revovid->filesystemOperation(operation, guestPath);
    });
  });
}

}  // namespace Vantrel
