// One Linux container in a VM of its own: its root filesystem (used
// read-only under an overlay when a writable layer is given), its settings,
// and a state that every operation checks under one lock. create() boots the
// VM and prepares the guest, start() runs the init process, stop() cleans
// the guest up and stops the VM; in between, further processes, signals,
// statistics and copies go through the guest agent.
#pragma once

#include <atomic>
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

class Revovid;

// What every container answers about its size.
class Container {
 public:
  virtual ~Container() = default;
  virtual const std::string& id() const = 0;
  virtual std::int64_t cpus() const = 0;
  virtual std::uint64_t memoryInBytes() const = 0;
  virtual const std::vector<std::shared_ptr<Interface>>& interfaces() const = 0;
};

class LinuxContainer : public Container, public std::enable_shared_from_this<LinuxContainer> {
 public:
  static constexpr std::size_t maxIDLength = 64;
  static constexpr std::int64_t defaultCopyChunkSize = 1048576;
  // Where both vsock port counters begin.
  static constexpr std::uint32_t firstVsockPort = VsockPorts::firstPort;

  struct Configuration {
    LinuxProcessConfiguration process;
    std::int64_t cpus = 4;
    std::uint64_t memoryInBytes = 1073741824;
    std::optional<std::string> hostname;
    std::map<std::string, std::string> sysctl;
    std::vector<std::shared_ptr<Interface>> interfaces;
    std::vector<UnixSocketConfiguration> sockets;
    std::vector<Mount> mounts = defaultMounts();
    std::vector<std::string> maskedPaths = defaultMaskedPaths();
    std::vector<std::string> readonlyPaths = defaultReadonlyPaths();
    std::optional<DNS> dns;
    std::optional<Hosts> hosts;
    bool virtualization = false;
    std::optional<BootLog> bootLog;
    std::optional<std::string> ociRuntimePath;
    bool useInit = false;
    std::int64_t cpuOverhead = 1;
    std::uint64_t memoryOverhead = 134217728;
  };

  // Throws VantrelError invalidArgument for an id over 64 characters or a
  // writable layer that is not a block device.
  LinuxContainer(std::string id, Mount rootfs, std::optional<Mount> writableLayer,
                 std::shared_ptr<VirtualMachineManager> vmm, Configuration configuration,
                 std::shared_ptr<spdlog::logger> logger = nullptr);
  // The configuration is the defaults as `configure` leaves them; its
  // failure passes through and no container is made.
  LinuxContainer(std::string id, Mount rootfs, std::optional<Mount> writableLayer,
                 std::shared_ptr<VirtualMachineManager> vmm, std::shared_ptr<spdlog::logger> logger,
                 const std::function<void(Configuration&)>& configure);
  ~LinuxContainer() override;

  const std::string& id() const override { return id_; }
  std::int64_t cpus() const override { return config_.cpus; }
  std::uint64_t memoryInBytes() const override { return config_.memoryInBytes; }
  const std::vector<std::shared_ptr<Interface>>& interfaces() const override { return config_.interfaces; }

  const Mount& rootfs() const { return rootfs_; }
  const std::optional<Mount>& writableLayer() const { return writableLayer_; }
  const Configuration& config() const { return config_; }
  // The guest path of the container's root filesystem.
  std::string root() const { return "/run/container/" + id_ + "/rootfs"; }
  // The guest path where the writable layer is mounted, when there is one.
  std::string writableLayerRoot() const { return "/run/container/" + id_ + "/upper"; }

  static std::vector<Mount> defaultMounts();
  // Hidden from the container's processes, in this order.
  static std::vector<std::string> defaultMaskedPaths();
  // Mounted read-only in the container, in this order.
  static std::vector<std::string> defaultReadonlyPaths();
  // The same list as defaultMounts() in another order, with a tmpfs /dev.
  static std::vector<Mount> defaultOCIMounts();

  // Makes and boots the VM and prepares the guest. From initialized or stopped.
  void create();
  // Starts the init process. From created.
  void start();
  // Cleans up the guest, deletes the processes and stops the VM. Every
  // step is tried; the first failure is thrown once the VM has stopped.
  void stop();

  // A process object for a new process in the started container, not yet started.
  std::shared_ptr<LinuxProcess> exec(const std::string& id, LinuxProcessConfiguration configuration);
  std::shared_ptr<LinuxProcess> exec(const std::string& id,
                                     const std::function<void(LinuxProcessConfiguration&)>& configure);
  // Acts on the init process.
  void kill(Signal signal);
  ExitStatus wait(std::optional<std::int64_t> timeoutInSeconds = std::nullopt);
  void resize(VantrelOS::Terminal::Size size);
  void closeStdin();
  // A connection to the guest port; the caller closes it.
  VantrelOS::FileHandle dialVsock(std::uint32_t port);
  // Runs `body` with the VM, outside the container's lock.
  template <class Body>
  auto withVirtualMachineInstance(Body&& body) -> std::invoke_result_t<Body, VirtualMachineInstance&> {
    auto vm = state_.withLock([](State& state) { return vmOf(state, "withVirtualMachineInstance"); });
    return std::forward<Body>(body)(*vm);
  }
  ContainerStatistics statistics(StatCategory categories);
  void filesystemOperation(FilesystemOperation operation, const std::string& path);
  // The same on the writable layer's own filesystem, which the container's
  // processes only see through the overlay. invalidState without one.
  void writableLayerOperation(FilesystemOperation operation);

  // Copies a host file or directory into the container, or out of it. The
  // bytes travel on a vsock connection of their own.
  void copyIn(const std::filesystem::path& source, const std::filesystem::path& destination,
              std::uint32_t mode = 0644, bool createParents = true,
              std::int64_t chunkSize = defaultCopyChunkSize);
  void copyOut(const std::filesystem::path& source, const std::filesystem::path& destination,
               bool createParents = true, std::int64_t chunkSize = defaultCopyChunkSize);

  // The ports the next taker gets; for tests.
  std::uint32_t nextHostVsockPort() const { return ports_.nextHostPort(); }
  std::uint32_t nextGuestVsockPort() const { return ports_.nextGuestPort(); }
  // The runtime spec the container's processes start from.
  VantrelOCI::Spec generateRuntimeSpec() const;

 private:
  struct CreatedState {
    std::shared_ptr<VirtualMachineInstance> vm;
    std::shared_ptr<UnixSocketRelayManager> relayManager;
    FileMountContext fileMountContext;
  };
  struct StartedState {
    std::shared_ptr<VirtualMachineInstance> vm;
    std::shared_ptr<LinuxProcess> process;
    std::shared_ptr<UnixSocketRelayManager> relayManager;
    std::map<std::string, std::shared_ptr<LinuxProcess>> vendedProcesses;
    FileMountContext fileMountContext;
  };
  struct Errored {
    std::exception_ptr error;
  };
  struct Initialized {};
  struct Stopped {};
  using State = std::variant<Initialized, CreatedState, StartedState, Errored, Stopped>;

  static void validateForCreate(const State& state);
  static CreatedState& createdState(State& state, const std::string& operation);
  static StartedState& startedState(State& state, const std::string& operation);
  static std::shared_ptr<VirtualMachineInstance> vmOf(State& state, const std::string& operation);

  void setUpGuest(VirtualMachineAgent& agent, VirtualMachineInstance& vm,
                  UnixSocketRelayManager& relayManager, FileMountContext& fileMountContext);
  void mountRootfs(const std::vector<AttachedFilesystem>& attachments, const std::string& rootfsPath,
                   VirtualMachineAgent& agent);
  std::vector<VantrelOCI::Mount> containerMounts(VirtualMachineInstance& vm,
                                                 const FileMountContext& fileMountContext) const;
  static VantrelOCI::Spec createDefaultRuntimeSpec(const std::string& id);
  std::shared_ptr<LinuxProcess> execLocked(State& state, const std::string& id,
                                           const LinuxProcessConfiguration& configuration);
  void removeProcess(const std::string& id);
  std::filesystem::path guestPath(const std::filesystem::path& inContainer) const;
  void guestFilesystemOperation(FilesystemOperation operation, const std::string& guestPath);
  std::filesystem::path resolveCopyInGuestPath(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               bool sourceIsDirectory, Revovid& agent) const;
  void log(const std::string& text) const;

  const std::string id_;
  const Mount rootfs_;
  const std::optional<Mount> writableLayer_;
  const Configuration config_;
  VantrelExtras::AsyncMutex<State> state_{State(Initialized{})};
  VsockPorts ports_;
  const std::shared_ptr<VirtualMachineManager> vmm_;
  const std::shared_ptr<spdlog::logger> logger_;
};

// Normalises each destination lexically and orders the mounts so that a
// parent is mounted before anything beneath it (stable by depth).
std::vector<VantrelOCI::Mount> cleanAndSortMounts(std::vector<VantrelOCI::Mount> mounts);
std::vector<VantrelOCI::Mount> sortMountsByDestinationDepth(std::vector<VantrelOCI::Mount> mounts);

// Dials the VM's agent, runs `fn` with the connection and closes it. When
// `fn` or the close fails, one more close is tried (its failure ignored) and
// the first failure is thrown. Whoever keeps the connection past `fn` keeps
// a closed one.
template <class Fn>
auto withAgentConnection(VirtualMachineInstance& vm, Fn&& fn)
    -> std::invoke_result_t<Fn, const std::shared_ptr<VirtualMachineAgent>&> {
  const std::shared_ptr<VirtualMachineAgent> agent = vm.dialAgent();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, const std::shared_ptr<VirtualMachineAgent>&>>) {
      std::forward<Fn>(fn)(agent);
      agent->close();
    } else {
      auto result = std::forward<Fn>(fn)(agent);
      agent->close();
      return result;
    }
  } catch (...) {
    try {
      agent->close();
    } catch (...) {
    }
    throw;
  }
}

template <class Fn>
auto withAgent(VirtualMachineInstance& vm, Fn&& fn) -> std::invoke_result_t<Fn, VirtualMachineAgent&> {
  return withAgentConnection(
      vm, [&](const std::shared_ptr<VirtualMachineAgent>& agent) { return std::forward<Fn>(fn)(*agent); });
}

}  // namespace Vantrel
