// A VM that boots nothing: its guest agent is a scripted agent, its
// attached filesystems are the configuration's mounts as given, and it
// records what the container asked of it. For tests of the container's own
// logic: orders of calls, failures, state changes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedAgent.h"
#include "Vantrel/HotplugProvider.h"
#include "Vantrel/Revovid.h"
#include "Vantrel/VirtualMachineInstance.h"
#include "Vantrel/VirtualMachineManager.h"
#include "VantrelError/VantrelError.h"

namespace vantreltests {

// Holds the agent by reference, so the agent must outlive the VM. The public fields are the test's
// controls and records; the VM starts out stopped.
class ScriptedVM : public Vantrel::VirtualMachineInstance {
 public:
  ScriptedVM(testsupport::ScriptedAgent& agent, Vantrel::VMConfiguration configuration)
      : configuration(std::move(configuration)), agent_(agent) {}

  Vantrel::VirtualMachineInstanceState state() const override { return state_; }
  // Built anew from the configuration on each call, keeping the order of the mounts. An owner
  // whose list is empty gets no entry, because the key is created inside the inner loop.
  std::map<std::string, std::vector<Vantrel::AttachedFilesystem>> mounts() const override {
    std::map<std::string, std::vector<Vantrel::AttachedFilesystem>> attached;
    for (const auto& [owner, list] : configuration.mountsByID)
      for (const auto& mount : list)
        attached[owner].emplace_back(mount.type, mount.source, mount.destination, mount.options);
    return attached;
  }
  // Each call opens a new connection to the same scripted agent. The state is not consulted, so
  // dialling also works before start or after stop.
  std::shared_ptr<Vantrel::VirtualMachineAgent> dialAgent() override {
    return std::make_shared<Vantrel::Revovid>(agent_.connect());
  }
  VantrelOS::FileHandle dial(std::uint32_t) override {
    throw VantrelError(VantrelError::Code::unsupported, "no guest ports here");
  }
  std::shared_ptr<Vantrel::VsockListener> listen(std::uint32_t port) override {
    // The lock covers concurrent listen calls. Tests read listenedPorts without it, so they should
    // do so once no listen call can be running.
    std::lock_guard guard(mutex_);
    listenedPorts.push_back(port);
    return std::make_shared<Vantrel::VsockListener>(port, [](std::uint32_t) {});
  }
  void start() override {
    // Counted before the failure check, so refused attempts count too. A failed start leaves the
    // state as it was; stop follows the same order.
    ++starts;
    if (failStart) throw VantrelError(VantrelError::Code::internalError, "the VM would not start");
    state_ = Vantrel::VirtualMachineInstanceState::running;
  }
  void stop() override {
    ++stops;
    if (failStop) throw VantrelError(VantrelError::Code::internalError, "the VM would not stop");
    state_ = Vantrel::VirtualMachineInstanceState::stopped;
  }

  // Storage added while it runs goes to the provider, when there is one.
  Vantrel::AttachedFilesystem hotplug(const Vantrel::Mount& mount, const std::string& id) override {
    // Without a provider this falls back to the base class, whereas the four methods below then do
    // nothing.
    return hotplugProvider ? hotplugProvider->hotplug(mount, id) : VirtualMachineInstance::hotplug(mount, id);
  }
  void registerMounts(const std::string& id, const Vantrel::AttachedFilesystem& rootfs,
                      const std::vector<Vantrel::Mount>& additionalMounts) override {
    if (hotplugProvider) hotplugProvider->registerMounts(id, rootfs, additionalMounts);
  }
  void releaseHotplug(const std::string& id) override {
    if (hotplugProvider) hotplugProvider->releaseHotplug(id);
  }
  void hotplugVirtioFS(const std::vector<Vantrel::Mount>& mounts, const std::string& id) override {
    if (hotplugProvider) hotplugProvider->hotplugVirtioFS(mounts, id);
  }
  void releaseVirtioFS(const std::string& id) override {
    if (hotplugProvider) hotplugProvider->releaseVirtioFS(id);
  }

  // Fixed at construction, so mounts() gives the same answer for the life of the VM.
  const Vantrel::VMConfiguration configuration;
  std::vector<std::uint32_t> listenedPorts;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // Plain flags, unlike the atomic counters: set them before another thread can call start or
  // stop.
  bool failStart = false;
  bool failStop = false;
  std::shared_ptr<Vantrel::HotplugProvider> hotplugProvider;

 private:
  testsupport::ScriptedAgent& agent_;
  std::mutex mutex_;
  std::atomic<Vantrel::VirtualMachineInstanceState> state_{Vantrel::VirtualMachineInstanceState::stopped};
};

// Makes scripted VMs that share one agent, which must outlive the manager and its VMs. A test sets
// the fields first, lets the code under test call create, then inspects lastVM.
class ScriptedVMManager : public Vantrel::VirtualMachineManager {
 public:
  explicit ScriptedVMManager(testsupport::ScriptedAgent& agent) : agent_(agent) {}
  std::shared_ptr<Vantrel::VirtualMachineInstance> create(const Vantrel::VMCreationConfig& config) override {
    // Replaces the manager's reference to the previous VM; that one lives on while somebody else
    // holds it.
    lastVM = std::make_shared<ScriptedVM>(agent_, config.configuration());
    // Copied at creation, so later changes to the manager do not reach this VM. failStop has no
    // counterpart here and is set through lastVM.
    lastVM->failStart = failStart;
    lastVM->hotplugProvider = hotplugProvider;
    ++created;
    return lastVM;
  }
  std::shared_ptr<ScriptedVM> lastVM;
  std::atomic<int> created{0};
  // What the VMs made from now on get.
  bool failStart = false;
  std::shared_ptr<Vantrel::HotplugProvider> hotplugProvider;

 private:
  testsupport::ScriptedAgent& agent_;
};

}  // namespace vantreltests
