// Several Linux containers in one VM. They share the VM's CPUs, memory and
// network, the pod's default host name, resolver and hosts settings and its
// named volumes ("/run/volumes/<name>" in the guest), and, when the pod
// shares one process namespace, the PID namespace of its pause process
// ("pause-<pod id>"). Containers are registered before create() boots the
// VM, or hot-added to a running VM where the VM can attach storage. Every
// operation reads and changes the pod's state under one lock, in arrival
// order; the lock is not reentrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Vantrel/ContainerStatistics.h"
#include "Vantrel/DNS.h"
#include "Vantrel/ExitStatus.h"
#include "Vantrel/FileMountContext.h"
#include "Vantrel/Hosts.h"
#include "Vantrel/Interface.h"
#include "Vantrel/LinuxProcess.h"
#include "Vantrel/LinuxProcessConfiguration.h"
#include "Vantrel/Mount.h"
#include "Vantrel/Signal.h"
#include "Vantrel/UnixSocketConfiguration.h"
#include "Vantrel/UnixSocketRelayManager.h"
#include "Vantrel/VMConfiguration.h"
#include "Vantrel/VirtualMachineInstance.h"
#include "Vantrel/VirtualMachineManager.h"
#include "Vantrel/VsockPorts.h"
#include "VantrelExtras/AsyncLock.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/Terminal.h"

namespace spdlog {
class logger;
}

namespace Vantrel {

class LinuxPod {
 public:
  static constexpr std::size_t maxIDLength = 64;

  struct PodVolume {
    // An export of a network block device server.
    struct NBD {
      std::string url;
      std::optional<double> timeout;
      bool readOnly = false;
    };
    // A disk image file on the host.
    struct DiskImage {
      std::filesystem::path path;
      bool readOnly = false;
    };
    // A memory-backed filesystem made in the guest.
    struct Tmpfs {
      std::optional<std::uint64_t> sizeBytes;
    };
    using Source = std::variant<NBD, DiskImage, Tmpfs>;

    PodVolume(std::string name, Source source, std::string format)
        : name(std::move(name)), source(std::move(source)), format(std::move(format)) {}

    // How the VM attaches the volume; its guest mount point is
    // "/run/volumes/<name>".
    Mount toMount() const;

    std::string name;
    Source source;
    // The filesystem of a block volume; tmpfs volumes ignore it.
    std::string format;
  };

  struct Configuration {
    std::int64_t cpus = 4;
    std::uint64_t memoryInBytes = 1073741824;
    std::vector<std::shared_ptr<Interface>> interfaces;
    bool virtualization = false;
    std::optional<BootLog> bootLog;
    bool shareProcessNamespace = false;
    // Defaults of the containers that have none of their own.
    std::optional<std::string> hostname;
    std::optional<DNS> dns;
    std::optional<Hosts> hosts;
    // Names are unique within the pod.
    std::vector<PodVolume> volumes;
    std::vector<std::shared_ptr<VMExtension>> extensions;
  };

  struct ContainerConfiguration {
    LinuxProcessConfiguration process;
    // Whole CPUs.
    std::optional<std::int64_t> cpus;
    std::optional<std::uint64_t> memoryInBytes;
    std::optional<std::string> hostname;
    std::map<std::string, std::string> sysctl;
    // A mount made by Mount::sharedMount names a pod volume.
    std::vector<Mount> mounts;
    std::vector<std::string> maskedPaths;
    std::vector<std::string> readonlyPaths;
    std::vector<UnixSocketConfiguration> sockets;
    std::optional<DNS> dns;
    std::optional<Hosts> hosts;
    // Runs the process under the agent program, seen at "/.vt-init".
    bool useInit = false;

    ContainerConfiguration();
  };

  enum class ContainerState { registered, created, started, stopped, errored };

  // VantrelError invalidArgument for an id over 64 characters or one that
  // cannot name a guest path; the configuration function's error passes
  // through. No VM is made.
  LinuxPod(std::string id, std::shared_ptr<VirtualMachineManager> vmm, std::shared_ptr<spdlog::logger> logger,
           const std::function<void(Configuration&)>& configuration);
  ~LinuxPod();
  LinuxPod(const LinuxPod&) = delete;
  LinuxPod& operator=(const LinuxPod&) = delete;

  const std::string& id() const { return id_; }
  const Configuration& config() const { return config_; }
  std::int64_t cpus() const { return config_.cpus; }
  std::uint64_t memoryInBytes() const { return config_.memoryInBytes; }
  const std::vector<std::shared_ptr<Interface>>& interfaces() const { return config_.interfaces; }

  // Boots the VM with every container's root filesystem and the volumes and
  // prepares the guest. A failure before the VM runs leaves the pod as it
  // was; a failure in the guest stops the relays and the VM and leaves the
  // pod errored.
  void create();
  // Registers the container, or adds it to the running VM at once.
  void addContainer(const std::string& id, const Mount& rootfs,
                    const std::function<void(ContainerConfiguration&)>& configuration);

  void startContainer(const std::string& id);
  void stopContainer(const std::string& id);
  void killContainer(const std::string& id, Signal signal);
  // Waits outside the pod's lock.
  ExitStatus waitContainer(const std::string& id,
                           std::optional<std::int64_t> timeoutInSeconds = std::nullopt);
  void resizeContainer(const std::string& id, VantrelOS::Terminal::Size size);
  void closeContainerStdin(const std::string& id);
  // A process in the started container, not yet started; the caller starts,
  // waits for and deletes it. The pod keeps no record of it.
  std::shared_ptr<LinuxProcess> execInContainer(
      const std::string& id, const std::string& processID,
      const std::function<void(LinuxProcessConfiguration&)>& configuration);
  std::vector<std::string> listContainers();
  // Without ids, every container's; given ids reach the agent unchecked.
  std::vector<ContainerStatistics> statistics(const std::optional<std::vector<std::string>>& containerIDs,
                                              StatCategory categories);

  // Ends every guest process, unmounts the root filesystems and volumes,
  // flushes the guest's writes and stops the VM; the pod can then be created
  // again.
  void stop();

  // A connection to the guest port; the caller closes it.
  VantrelOS::FileHandle dialVsock(std::uint32_t port);
  // Runs `body` with the VM, outside the pod's lock.
  template <class Body>
  auto withVirtualMachineInstance(Body&& body) -> std::invoke_result_t<Body, VirtualMachineInstance&> {
    auto vm = state_.withLock(
        [](State& state) { return createdState(state.phase, "withVirtualMachineInstance").vm; });
    return std::forward<Body>(body)(*vm);
  }
  // `path` is taken inside the started container's root filesystem.
  void filesystemOperation(const std::string& containerID, FilesystemOperation operation,
                           const std::string& path);
  // Relays one more socket of the container; it is not recorded with it.
  void relayUnixSocket(const std::string& containerID, const UnixSocketConfiguration& socket);

  // What tests look at.
  std::uint32_t nextHostVsockPort() const { return ports_.nextHostPort(); }
  std::uint32_t nextGuestVsockPort() const { return ports_.nextGuestPort(); }
  std::optional<ContainerState> containerState(const std::string& id);
  // The container's runtime spec before its start adds mounts and namespaces.
  VantrelOCI::Spec generateRuntimeSpec(const std::string& containerID, const ContainerConfiguration& config,
                                       const Mount& rootfs) const;
  static VantrelOCI::Spec createDefaultRuntimeSpec(const std::string& containerID, const std::string& podID);

  // Guest paths.
  static std::string containerRoot(const std::string& containerID) {
    return "/run/container/" + containerID + "/rootfs";
  }
  static std::string volumePath(const std::string& name) { return "/run/volumes/" + name; }
  std::string pauseID() const { return "pause-" + id_; }

 private:
  struct CreatedState {
    std::shared_ptr<VirtualMachineInstance> vm;
    std::shared_ptr<UnixSocketRelayManager> relayManager;
  };
  struct Initialized {};
  struct Errored {
    std::exception_ptr error;
  };
  using Phase = std::variant<Initialized, CreatedState, Errored>;

  struct PodContainer {
    std::string id;
    Mount rootfs;
    ContainerConfiguration config;
    ContainerState state;
    std::shared_ptr<LinuxProcess> process;
    FileMountContext fileMountContext;
  };

  struct State {
    Phase phase = Initialized{};
    std::map<std::string, PodContainer> containers;
    std::shared_ptr<LinuxProcess> pauseProcess;
    bool unifiedVirtiofsMounted = false;
  };

  static CreatedState createdState(const Phase& phase, const std::string& operation);
  static void validateForCreate(const Phase& phase);
  static PodContainer& record(State& state, const std::string& id);
  static std::shared_ptr<LinuxProcess> startedProcess(State& state, const std::string& id);

  void checkContainerID(const std::string& id) const;
  void hotAdd(State& state, const CreatedState& created, PodContainer container);
  void setUpPause(const std::shared_ptr<VirtualMachineAgent>& agent,
                  const std::shared_ptr<VirtualMachineInstance>& vm, std::shared_ptr<LinuxProcess>& pause);
  void relayUnixSocket(const UnixSocketConfiguration& socket, const std::string& containerID,
                       UnixSocketRelayManager& relayManager, VirtualMachineAgent& agent);
  std::vector<VantrelOCI::Mount> startMounts(VirtualMachineInstance& vm, const PodContainer& container) const;
  std::vector<VantrelOCI::LinuxNamespace> startNamespaces(const State& state, const std::string& id) const;
  void endGuestProcesses(VirtualMachineInstance& vm) const;
  void unmountVolumesAndSync(VirtualMachineInstance& vm) const;
  void debug(const std::string& message, const std::map<std::string, std::string>& metadata) const;
  void warn(const std::string& message) const;

  const std::string id_;
  const Configuration config_;
  VantrelExtras::AsyncMutex<State> state_{State{}};
  VsockPorts ports_;
  const std::shared_ptr<VirtualMachineManager> vmm_;
  const std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace Vantrel
