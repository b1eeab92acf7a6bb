// Making an instance without booting it: its mounts, extensions, hot-plug
// forwarding and the errors of a VM that is not running. No root needed.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/HotplugProvider.h"
#include "Vantrel/VZInstanceExtension.h"
#include "Vantrel/VZVirtualMachineInstance.h"
#include "sandbox/Settings.h"

using Vantrel::AttachedFilesystem;
using Vantrel::Mount;
using Vantrel::VZVirtualMachineInstance;

namespace {

// Notes what an instance tells its extensions and can throw from either hook. Each hook records
// before it throws, so a refused call is still visible to the test.
class Recorder : public Vantrel::VZInstanceExtension {
 public:
  explicit Recorder(bool failCreation = false, bool failStop = false)
      : failCreation_(failCreation), failStop_(failStop) {}
  void didCreate(VZVirtualMachineInstance& instance) override {
    created = &instance;
    if (failCreation_) throw VantrelError(VantrelError::Code::internalError, "extension refused the VM");
  }
  void willStop(VZVirtualMachineInstance&) override {
    ++stops;
    if (failStop_) throw VantrelError(VantrelError::Code::internalError, "extension refused to stop");
  }
  VZVirtualMachineInstance* created = nullptr;
  int stops = 0;

 private:
  bool failCreation_;
  bool failStop_;
};

// Logs each call with its id in one list, so that order, count and arguments are checked together.
// hotplug answers with a fixed device, /dev/vdz, which cannot be mistaken for one assigned when
// the instance was made.
class Provider : public Vantrel::HotplugProvider {
 public:
  AttachedFilesystem hotplug(const Mount& mount, const std::string& id) override {
    calls.push_back("hotplug " + id);
    return AttachedFilesystem(mount.type, "/dev/vdz", mount.destination, mount.options);
  }
  void registerMounts(const std::string& id, const AttachedFilesystem&, const std::vector<Mount>&) override {
    calls.push_back("registerMounts " + id);
  }
  void releaseHotplug(const std::string& id) override { calls.push_back("releaseHotplug " + id); }
  void hotplugVirtioFS(const std::vector<Mount>&, const std::string& id) override {
    calls.push_back("hotplugVirtioFS " + id);
  }
  void releaseVirtioFS(const std::string& id) override { calls.push_back("releaseVirtioFS " + id); }
  std::vector<std::string> calls;
};

// Prepares a configuration whose kernel and disks are small placeholder files. That is enough
// because the instances are made but never booted.
class InstanceMakingTest : public testing::Test {
 protected:
  InstanceMakingTest() {
    // The settings are shared by the whole process, so the state root is moved into the test's own
    // directory before an instance is made. A later look into that directory then finds only this
    // test's machines.
    auto settings = sandbox::Settings::current();
    settings.stateRoot = directory_ / "state";
    sandbox::Settings::set(settings);
    testsupport::writeFile(directory_ / "vmlinux", "kernel");
    testsupport::writeFile(directory_ / "initfs.ext4", std::string(4096, '\0'));
    testsupport::writeFile(directory_ / "rootfs.ext4", std::string(4096, '\0'));
    configuration_.cpus = 1;
    configuration_.kernel.emplace(
        directory_ / "vmlinux", Vantrel::SystemPlatform::linuxAmd,
        Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {}));
    configuration_.initialFilesystem =
        Mount::block("ext4", (directory_ / "initfs.ext4").string(), "/", {"ro"});
    // One container with one disk. Together with the initial filesystem that makes two block
    // devices.
    configuration_.mountsByID["c1"] = {Mount::block("ext4", (directory_ / "rootfs.ext4").string(), "/")};
  }
  testsupport::TemporaryDirectory directory_;
  VZVirtualMachineInstance::Configuration configuration_;
};

TEST_F(InstanceMakingTest, ANewInstanceIsStoppedWithItsMountsAndExtensionsToldOnce) {
  auto recorder = std::make_shared<Recorder>();
  configuration_.extensions = {recorder};
  VZVirtualMachineInstance instance(configuration_);
  EXPECT_EQ(recorder->created, &instance);
  EXPECT_EQ(instance.state(), Vantrel::VirtualMachineInstanceState::stopped);
  EXPECT_EQ(instance.virtiofsLayout(), Vantrel::VirtiofsLayout::unified);
  // Device names follow attachment order: the initial filesystem comes first as vda, so the
  // container's disk is vdb.
  EXPECT_EQ(instance.mounts().at("c1").at(0).source, "/dev/vdb");
  // The callback gets the registry itself, not a copy: the added "c2" joins "c1", and mounts()
  // then reports 2 entries.
  instance.withMountRegistry(
      [](auto& mounts) { mounts["c2"].emplace_back("tmpfs", "tmpfs", "/t", std::vector<std::string>{}); });
  EXPECT_EQ(instance.mounts().size(), 2u);
  EXPECT_EQ(instance.withInstanceLock([] { return 7; }), 7);

  // The state is checked before the extensions are told, so a refused stop leaves the count at 0.
  EXPECT_VANTREL_ERROR(instance.stop(), invalidState, "vm is not running");
  EXPECT_EQ(recorder->stops, 0);
  EXPECT_VANTREL_ERROR(instance.dial(5000), internalError, "failed to dial vsock port");
  EXPECT_VANTREL_ERROR(instance.dialAgent(), internalError, "failed to dial agent");
}

TEST_F(InstanceMakingTest, AnExtensionThatRefusesTheVMFailsItsMaking) {
  // The first argument makes didCreate throw, after the machine and its directory have been made.
  configuration_.extensions = {std::make_shared<Recorder>(true)};
  EXPECT_VANTREL_ERROR(VZVirtualMachineInstance instance(configuration_), internalError,
                       "extension refused the VM");
  // When a constructor throws, the object's own destructor does not run, but members already built
  // are destroyed. The cleanup therefore has to come from the member that owns the machine.
  EXPECT_TRUE(testsupport::namesIn(directory_ / "state").empty())
      << "the made machine's directory went with it";
}

TEST_F(InstanceMakingTest, HotplugGoesToTheProviderWhenThereIsOne) {
  VZVirtualMachineInstance instance(configuration_);
  const auto mount = Mount::block("ext4", "/img", "/data");
  const AttachedFilesystem rootfs("ext4", "/dev/vdb", "/", {});
  // With no provider, hotplug fails because it has a device to return, while registering and
  // releasing do nothing and do not throw.
  EXPECT_VANTREL_ERROR(instance.hotplug(mount, "c1"), unsupported, "hotplug not supported");
  instance.registerMounts("c1", rootfs, {mount});
  instance.releaseHotplug("c1");

  auto provider = std::make_shared<Provider>();
  instance.setHotplugProvider(provider);
  EXPECT_EQ(instance.hotplugProvider(), provider);
  // The provider's answer comes back to the caller, here its fixed device name.
  EXPECT_EQ(instance.hotplug(mount, "c1").source, "/dev/vdz");
  instance.registerMounts("c1", rootfs, {mount});
  instance.releaseHotplug("c1");
  instance.hotplugVirtioFS({mount}, "c1");
  instance.releaseVirtioFS("c1");
  // Exactly five calls: those made before the provider was set are neither kept nor replayed.
  EXPECT_EQ(provider->calls, (std::vector<std::string>{"hotplug c1", "registerMounts c1", "releaseHotplug c1",
                                                       "hotplugVirtioFS c1", "releaseVirtioFS c1"}));
  EXPECT_EQ(instance.mounts().at("c1").size(), 1u) << "hot-plugging leaves the mounts as made";
}

}  // namespace
