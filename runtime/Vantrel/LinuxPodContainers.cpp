// The operations on one container of a created pod: its main process
// (start, stop, signals, wait, terminal size, input), further processes in
// it, and statistics.
#include "Vantrel/GuestMounts.h"
#include "Vantrel/LinuxContainer.h"
#include "Vantrel/LinuxPod.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IgnoringFailure.h"

namespace Vantrel {

using VantrelExtras::ignoringFailure;

// Turns a container's stored configuration into running guest processes and follows each container
// through its states: created, then started, then stopped, or errored when a stop fails. Starting
// builds a runtime spec, fills in mounts and namespaces, and records the process only once it
// runs; the signal, wait, resize and input calls then reach it through startedProcess(). State
// changes happen under the pod's lock, while waiting and collecting statistics release it first so
// that they do not block the pod.
std::vector<VantrelOCI::Mount> LinuxPod::startMounts(VirtualMachineInstance& vm,
                                                     const PodContainer& container) const {
  std::vector<VantrelOCI::Mount> mounts;
  const auto all = vm.mounts();
  if (const auto found = all.find(container.id); found != all.end() && !found->second.empty()) {
    const auto holding = container.fileMountContext.holdingDirectoryTags();
    // The first entry is the root filesystem, which is mounted at containerRoot() already, so the
    // list starts at the second. Holding directories are skipped because ociBindMounts() supplies
    // the mounts for them.
    for (auto attached = found->second.begin() + 1; attached != found->second.end(); ++attached)
      if (!holding.count(attached->source)) mounts.push_back(containerMountOf(*attached));
  }
  for (auto& bind : container.fileMountContext.ociBindMounts()) mounts.push_back(std::move(bind));
  const auto& config = container.config;
  if (config.useInit) mounts.push_back(initBindMount());
  for (auto& bind : socketBindMounts(config.sockets)) mounts.push_back(std::move(bind));
  for (const auto& mount : config.mounts) {
    // A shared mount binds a volume the pod has mounted: source "data" with destination "/srv"
    // binds "/run/volumes/data" at "/srv", with "bind" put ahead of the mount's own options.
    if (mount.runtimeOptions().kind() != Mount::RuntimeOptions::Kind::shared) continue;
    std::vector<std::string> options{"bind"};
    options.insert(options.end(), mount.options.begin(), mount.options.end());
    mounts.push_back(ociMount("none", volumePath(mount.source), mount.destination, std::move(options)));
  }
  // Done last, so that mounts from all the sources above are put in order together.
  return cleanAndSortMounts(std::move(mounts));
}

// An empty path asks the runtime for a new namespace. With a pause process of PID 42, the
// container joins "/proc/42/ns/pid" instead of getting a PID namespace of its own. No network
// namespace is listed, so the container stays in the VM's network.
std::vector<VantrelOCI::LinuxNamespace> LinuxPod::startNamespaces(const State& state,
                                                                  const std::string& id) const {
  using Type = VantrelOCI::LinuxNamespaceType;
  std::vector<VantrelOCI::LinuxNamespace> namespaces;
  for (const auto type : {Type::cgroup, Type::ipc, Type::mount, Type::uts}) namespaces.push_back({type, ""});
  if (config_.shareProcessNamespace && state.pauseProcess) {
    const auto pid = std::to_string(state.pauseProcess->pid());
    const auto path = "/proc/" + pid + "/ns/pid";
    debug("Container joining pause PID namespace", {{"container", id}, {"pausePID", pid}, {"nsPath", path}});
    namespaces.push_back({Type::pid, path});
  } else {
    namespaces.push_back({Type::pid, ""});
  }
  return namespaces;
}

// Accepts only the created state, so a stopped or errored container cannot be started again this
// way. When process->start() fails the state is still created, and the call can be repeated.
void LinuxPod::startContainer(const std::string& id) {
  state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "startContainer");
    auto& container = record(state, id);
    if (container.state != ContainerState::created)
      throw VantrelError(VantrelError::Code::invalidState,
                         "container " + id + " must be in created state to start");
    // Dialled directly rather than through withAgent(), because the process keeps this connection
    // after the call returns.
    std::shared_ptr<VirtualMachineAgent> agent = created.vm->dialAgent();
    auto spec = generateRuntimeSpec(id, container.config, container.rootfs);
    spec.mounts = startMounts(*created.vm, container);
    if (spec.linux) spec.linux->namespaces = startNamespaces(state, id);
    auto stdio = stdioOnHostPorts(container.config.process, ports_);
    auto process = std::make_shared<LinuxProcess>(id, id, std::move(spec), std::move(stdio), std::nullopt,
                                                  agent, created.vm, logger_);
    try {
      process->start();
    } catch (...) {
      ignoringFailure([&] { agent->close(); });
      throw;
    }
    // Recorded only after a successful start, so a container in the started state has a process.
    container.process = std::move(process);
    container.state = ContainerState::started;
  });
}

// Stopping twice is harmless: a stopped container returns at once. One that was created but never
// started has no process to end and only gives back its attachments.
void LinuxPod::stopContainer(const std::string& id) {
  state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "stopContainer");
    auto& container = record(state, id);
    auto& vm = *created.vm;
    const auto release = [&] {
      ignoringFailure([&] { vm.releaseHotplug(id); });
      ignoringFailure([&] { vm.releaseVirtioFS(id); });
    };
    switch (container.state) {
      case ContainerState::stopped:
        return;
      case ContainerState::created:
        release();
        container.state = ContainerState::stopped;
        return;
      case ContainerState::started:
        break;
      case ContainerState::registered:
      case ContainerState::errored:
        throw VantrelError(VantrelError::Code::invalidState,
                           "container " + id + " must be in started state to stop");
    }
    // With the VM gone there is no guest to kill in or unmount from; only the state is brought up
    // to date.
    if (vm.state() == VirtualMachineInstanceState::stopped) {
      container.state = ContainerState::stopped;
      return;
    }
    const auto process = container.process;
    try {
      // The order matters: the process must be gone before its root can be unmounted, and the root
      // unmounted before the VM takes the storage away. The wait is limited to three seconds so
      // that a stuck process cannot hold the pod's lock for good.
      process->kill(Signal::kill);
      process->wait(3);
      withAgent(vm, [&](VirtualMachineAgent& agent) { agent.umount(containerRoot(id), 0); });
      vm.releaseHotplug(id);
      vm.releaseVirtioFS(id);
      process->delete_();
    } catch (...) {
      // Some attachments may have been released before the failure; releasing them again is
      // harmless here because errors are ignored. The errored state then makes later starts and
      // stops refuse the container.
      release();
      container.process = nullptr;
      container.state = ContainerState::errored;
      throw;
    }
    container.process = nullptr;
    container.state = ContainerState::stopped;
  });
}

void LinuxPod::killContainer(const std::string& id, Signal signal) {
  state_.withLock([&](State& state) { startedProcess(state, id)->kill(signal); });
}

ExitStatus LinuxPod::waitContainer(const std::string& id, std::optional<std::int64_t> timeoutInSeconds) {
  // The copied pointer keeps the process alive even if stopContainer() drops it from the record
  // meanwhile. Waiting under the lock would block that very stop. Without a timeout the wait has
  // no limit of its own.
  const auto process = state_.withLock([&](State& state) { return startedProcess(state, id); });
  return process->wait(timeoutInSeconds);
}

void LinuxPod::resizeContainer(const std::string& id, VantrelOS::Terminal::Size size) {
  state_.withLock([&](State& state) { startedProcess(state, id)->resize(size); });
}

void LinuxPod::closeContainerStdin(const std::string& id) {
  state_.withLock([&](State& state) { startedProcess(state, id)->closeStdin(); });
}

std::shared_ptr<LinuxProcess> LinuxPod::execInContainer(
    const std::string& id, const std::string& processID,
    const std::function<void(LinuxProcessConfiguration&)>& configuration) {
  return state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "execInContainer");
    const auto& container = record(state, id);
    if (container.state != ContainerState::started)
      throw VantrelError(VantrelError::Code::invalidState, "container " + id + " must be started to exec");
    auto spec = generateRuntimeSpec(id, container.config, container.rootfs);
    auto process = container.config.process;
    // The new process inherits the rest of the main process's settings, but not its command,
    // terminal or streams, which belong to the main process. They are cleared before the callback
    // runs, so what the callback sets stays.
    process.arguments.clear();
    process.terminal = false;
    process.stdin = nullptr;
    process.stdout = nullptr;
    process.stderr = nullptr;
    if (configuration) configuration(process);
    // Only the process part of the container's spec is replaced; the rest still describes the
    // container.
    spec.process = process.toOCI();
    auto stdio = stdioOnHostPorts(process, ports_);
    auto agent = created.vm->dialAgent();
    return std::make_shared<LinuxProcess>(processID, id, std::move(spec), std::move(stdio), std::nullopt,
                                          std::move(agent), created.vm, logger_);
  });
}

std::vector<ContainerStatistics> LinuxPod::statistics(
    const std::optional<std::vector<std::string>>& containerIDs, StatCategory categories) {
  // The lock covers only the choice of ids and the copy of the VM pointer, so a container may stop
  // before the agent is asked. An empty list that was given stays empty; only an absent one
  // selects all records, stopped containers included.
  auto [vm, ids] = state_.withLock([&](State& state) {
    const auto created = createdState(state.phase, "statistics");
    std::vector<std::string> asked;
    if (containerIDs)
      asked = *containerIDs;
    else
      for (const auto& [id, container] : state.containers) asked.push_back(id);
    return std::make_pair(created.vm, std::move(asked));
  });
  return withAgent(*vm,
                   [&](VirtualMachineAgent& agent) { return agent.containerStatistics(ids, categories); });
}

}  // namespace Vantrel
