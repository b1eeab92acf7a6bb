// The VM backend on the virtual machine framework (a sandbox on Linux). An
// instance owns one framework VM, the serial queue every call on it goes
// through, an instance lock that puts lifecycle operations and dialling in a
// row (first come, first served; not re-entrant), and the guest clock keeper.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Vantrel/AttachedFilesystem.h"
#include "Vantrel/HotplugProvider.h"
#include "Vantrel/Interface.h"
#include "Vantrel/Kernel.h"
#include "Vantrel/Mount.h"
#include "Vantrel/Revovid.h"
#include "Vantrel/TimeSyncer.h"
#include "Vantrel/VMConfiguration.h"
#include "Vantrel/VirtualMachineInstance.h"
#include "VantrelExtras/AddressAllocator.h"
#include "VantrelExtras/AsyncLock.h"
#include "VantrelOS/SerialQueue.h"
#include "sandbox/VirtualMachine.h"

namespace Vantrel {

class VZVirtualMachineInstance : public VirtualMachineInstance {
 public:
  // The complete description of one VM.
  struct Configuration {
    std::int64_t cpus = 4;
    std::uint64_t memoryInBytes = 1024ull << 20;
    bool rosetta = false;
    bool nestedVirtualization = false;
    std::map<std::string, std::vector<Mount>> mountsByID;
    std::vector<std::shared_ptr<Interface>> interfaces;
    std::optional<Kernel> kernel;
    std::optional<Mount> initialFilesystem;
    std::optional<BootLog> bootLog;
    std::vector<std::shared_ptr<VMExtension>> extensions;

    struct MountAttachments {
      std::map<std::string, std::vector<AttachedFilesystem>> attachments;
      std::size_t storageDeviceCount = 0;
    };

    // The validated framework configuration. Block devices take letters from
    // `allocator` in the order mountAttachments() gives them.
    sandbox::VZVirtualMachineConfiguration toVZ(VantrelExtras::AddressAllocator<char>& allocator) const;
    // How the guest sees every mount, and the block devices they take (the
    // root filesystem's included).
    MountAttachments mountAttachments(VantrelExtras::AddressAllocator<char>& allocator) const;
    // VantrelError internalError "failed to install rosetta" with the
    // framework's error as cause.
    static void installRosetta();

   private:
    static std::vector<sandbox::VZVirtioConsoleDeviceSerialPortConfiguration> serialPort(
        const BootLog& destination);
  };

  // Throws the errors of building the configuration and making the VM, and
  // those of the extensions' didCreate.
  VZVirtualMachineInstance(const Configuration& config, std::shared_ptr<spdlog::logger> logger = nullptr);
  VZVirtualMachineInstance(std::shared_ptr<spdlog::logger> logger,
                           const std::function<void(Configuration&)>& with);
  ~VZVirtualMachineInstance() override;

  VirtualMachineInstanceState state() const override;
  std::map<std::string, std::vector<AttachedFilesystem>> mounts() const override;
  sandbox::VZVirtualMachine& vzVirtualMachine() const { return *vm_; }
  const VantrelOS::SerialQueue& vmQueue() const { return queue_; }
  const Configuration& configuration() const { return config_; }

  std::shared_ptr<HotplugProvider> hotplugProvider() const;
  void setHotplugProvider(std::shared_ptr<HotplugProvider> provider);

  // Runs the function with the mount map, holding its mutex.
  template <class Function>
  auto withMountRegistry(Function&& function) {
    std::lock_guard lock(mountsMutex_);
    return std::forward<Function>(function)(mounts_);
  }
  // Runs the function holding the instance lock.
  template <class Function>
  auto withInstanceLock(Function&& function) {
    return lock_.withLock(
        [&](VantrelExtras::AsyncLock::Context) { return std::forward<Function>(function)(); });
  }

  // Boots the VM, waits for the guest agent and hands a connection to the
  // clock keeper. VantrelError invalidState "virtual machine is not stopped
  // <state>" unless stopped. A VM started here is not stopped again when a
  // later step fails.
  void start() override;
  // Closes the clock keeper, tells the extensions and stops the VM at once.
  // VantrelError invalidState "vm is not running" unless running. When the
  // clock keeper cannot be closed the VM is stopped all the same and the
  // failure reported afterwards.
  void stop() override;
  void pause() override;
  void resume() override;
  std::shared_ptr<VirtualMachineAgent> dialAgent() override;
  // A fresh agent client on a new connection; the caller closes it.
  Revovid dialRevovid();
  VantrelOS::FileHandle dial(std::uint32_t port) override;
  std::shared_ptr<VsockListener> listen(std::uint32_t port) override;

  AttachedFilesystem hotplug(const Mount& mount, const std::string& id) override;
  void registerMounts(const std::string& id, const AttachedFilesystem& rootfs,
                      const std::vector<Mount>& additionalMounts) override;
  void releaseHotplug(const std::string& id) override;
  void hotplugVirtioFS(const std::vector<Mount>& mounts, const std::string& id) override;
  void releaseVirtioFS(const std::string& id) override;

 private:
  VirtualMachineInstanceState currentState() const;

  mutable std::mutex mountsMutex_;
  std::map<std::string, std::vector<AttachedFilesystem>> mounts_;
  mutable std::mutex providerMutex_;
  std::shared_ptr<HotplugProvider> hotplugProvider_;
  Configuration config_;
  VantrelOS::SerialQueue queue_;
  std::shared_ptr<sandbox::VZVirtualMachine> vm_;
  VantrelExtras::AsyncLock lock_;
  std::shared_ptr<spdlog::logger> logger_;
  TimeSyncer timeSyncer_;
};

}  // namespace Vantrel
