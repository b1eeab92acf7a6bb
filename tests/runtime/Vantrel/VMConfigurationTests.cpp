/*
 * Checks the plain data that describes a VM and the behaviour an instance inherits when it
 * overrides nothing optional. A configuration is wrapped and read back through the creation
 * interface, a boot log is built around a caller's pipe, and a minimal instance is called through
 * each optional operation. No VM is booted.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/VMConfiguration.h"
#include "Vantrel/VirtualMachineInstance.h"

namespace {

TEST(VMConfigurationTest, MadeWithoutExtensionsAndWrappedUnchanged) {
  // 1 << 30 is 1 GiB, which still fits in an int.
  Vantrel::VMConfiguration configuration(2, 1 << 30, {},
                                         {{"c1", {Vantrel::Mount::any("tmpfs", "tmpfs", "/t")}}},
                                         Vantrel::BootLog::file("/tmp/boot.log", true), false);
  EXPECT_TRUE(configuration.extensions.empty());
  Vantrel::StandardVMConfig wrapped(configuration);
  const Vantrel::VMCreationConfig& asCreation = wrapped;
  EXPECT_EQ(asCreation.configuration().cpus, 2);
  EXPECT_EQ(asCreation.configuration().mountsByID, configuration.mountsByID);
  // std::get throws if the boot log holds another alternative, so this also checks that a file was
  // kept as a file.
  const auto& file = std::get<Vantrel::BootLog::File>(asCreation.configuration().bootLog->base());
  EXPECT_EQ(file, (Vantrel::BootLog::File{"/tmp/boot.log", true}));
}

TEST(VMConfigurationTest, ABootLogKeepsTheCallersHandle) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  VantrelOS::FileHandle handle(ends[1], false);
  {
    // The inner scope destroys the log before the descriptor is tested. The pipe stays the test's
    // own, which is why it closes both ends itself.
    auto log = Vantrel::BootLog::fileHandle(handle);
    EXPECT_EQ(std::get<VantrelOS::FileHandle>(log.base()), handle);
  }
  EXPECT_TRUE(testsupport::isOpen(ends[1]));
  ::close(ends[0]);
  ::close(ends[1]);
}

// An instance that implements only what the protocol requires.
class BareInstance : public Vantrel::VirtualMachineInstance {
 public:
  Vantrel::VirtualMachineInstanceState state() const override {
    return Vantrel::VirtualMachineInstanceState::stopped;
  }
  std::map<std::string, std::vector<Vantrel::AttachedFilesystem>> mounts() const override { return {}; }
  std::shared_ptr<Vantrel::VirtualMachineAgent> dialAgent() override { return nullptr; }
  VantrelOS::FileHandle dial(std::uint32_t) override { return VantrelOS::FileHandle(-1, false); }
  std::shared_ptr<Vantrel::VsockListener> listen(std::uint32_t) override { return nullptr; }
  void start() override {}
  void stop() override {}
};

// Pausing, resuming and hot-plugging a block device must fail loudly, since a caller depends on
// their effect.
TEST(VirtualMachineInstanceTest, DefaultsOfTheProtocol) {
  BareInstance instance;
  EXPECT_EQ(instance.virtiofsLayout(), Vantrel::VirtiofsLayout::unified);
  EXPECT_VANTREL_ERROR(instance.pause(), unsupported, "pause");
  EXPECT_VANTREL_ERROR(instance.resume(), unsupported, "resume");
  const auto mount = Vantrel::Mount::block("ext4", "/img", "/d");
  EXPECT_VANTREL_ERROR(instance.hotplug(mount, "c1"), unsupported, "hotplug not supported");
  // These four calls return nothing to compare; they pass by not throwing, and must leave the
  // mounts empty.
  instance.registerMounts("c1", Vantrel::AttachedFilesystem("ext4", "/dev/vdb", "/", {}), {mount});
  instance.releaseHotplug("c1");
  instance.hotplugVirtioFS({mount}, "c1");
  instance.releaseVirtioFS("c1");
  EXPECT_TRUE(instance.mounts().empty());
}

}  // namespace
