/*
 * Checks how a Configuration is turned into the sandbox's virtual machine description: memory,
 * boot loader, console, disks, shares, network and extensions. The fixture holds a valid minimal
 * configuration, and each test changes one part and looks at the result of toVZ or at the error.
 * Device letters come from an allocator that the caller passes in. mountAttachments takes the
 * letters while toVZ builds the devices, so tests that care about letters use one allocator for
 * both calls, in that order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/NATInterface.h"
#include "Vantrel/VZInstanceExtension.h"
#include "Vantrel/VZVirtualMachineInstance.h"

using Vantrel::Kernel;
using Vantrel::Mount;
using Configuration = Vantrel::VZVirtualMachineInstance::Configuration;

namespace {

class ConfigurationBuilderTest : public testing::Test {
 protected:
  ConfigurationBuilderTest() {
    testsupport::writeFile(directory_ / "vmlinux", "kernel");
    testsupport::writeFile(directory_ / "initfs.ext4", std::string(4096, '\0'));
    // Differs from the default of 4, so a built count of 1 shows that the setting was used.
    configuration_.cpus = 1;
    configuration_.kernel.emplace(directory_ / "vmlinux", Vantrel::SystemPlatform::linuxAmd,
                                  Kernel::CommandLine(Kernel::CommandLine::kernelDefaults, {}));
    configuration_.initialFilesystem = Mount::block("ext4", image("initfs.ext4"), "/", {"ro"});
  }

  // Creates the file only when it is absent, so a second call with the same name returns the same
  // image untouched.
  std::string image(const std::string& name) {
    if (!std::filesystem::exists(directory_ / name))
      testsupport::writeFile(directory_ / name, std::string(4096, '\0'));
    return (directory_ / name).string();
  }

  sandbox::VZVirtualMachineConfiguration build() {
    // A fresh allocator for each build, so letters taken in one build cannot affect the next.
    auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
    return configuration_.toVZ(*allocator);
  }

  // The multiple-directory share of the "virtiofs" device.
  static const sandbox::VZMultipleDirectoryShare& shares(
      const sandbox::VZVirtualMachineConfiguration& config) {
    // back() needs at least one sharing device. toVZ adds "virtiofs" even when nothing is mounted,
    // so the tests can rely on it.
    const auto& device = config.directorySharingDevices.back();
    EXPECT_EQ(device.tag, "virtiofs");
    // A share of another kind makes this cast throw, which fails the test. The result refers into
    // the configuration, so callers keep that in a named variable.
    return dynamic_cast<const sandbox::VZMultipleDirectoryShare&>(*device.share);
  }

  testsupport::TemporaryDirectory directory_;
  Configuration configuration_;
};

TEST_F(ConfigurationBuilderTest, DefaultsOfANewConfiguration) {
  // Made from scratch, because the fixture's own configuration already has several fields set.
  Configuration fresh;
  EXPECT_EQ(fresh.cpus, 4);
  EXPECT_EQ(fresh.memoryInBytes, 1073741824u);
  EXPECT_FALSE(fresh.rosetta);
  EXPECT_FALSE(fresh.nestedVirtualization);
  EXPECT_FALSE(fresh.kernel);
  EXPECT_FALSE(fresh.initialFilesystem);
  EXPECT_FALSE(fresh.bootLog);
}

TEST_F(ConfigurationBuilderTest, MemoryIsRoundedUpToWholeMebibytes) {
  // One byte becomes a whole mebibyte, an exact gibibyte stays as it is, and one byte more gives
  // 1025 MiB.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {1, 1ull << 20}, {1ull << 30, 1ull << 30}, {(1ull << 30) + 1, (1ull << 30) + (1ull << 20)}};
  for (const auto& [asked, built] : cases) {
    configuration_.memoryInBytes = asked;
    EXPECT_EQ(build().memorySize, built) << asked;
  }
  // Rounding the largest 64-bit value up would overflow and wrap to a tiny size, so it must be
  // refused.
  configuration_.memoryInBytes = ~std::uint64_t(0);
  EXPECT_VANTREL_ERROR(build(), invalidArgument,
                       "memory size 18446744073709551615 cannot be rounded up to whole mebibytes");
}

TEST_F(ConfigurationBuilderTest, StandardDevicesBootLoaderAndConsole) {
  auto config = build();
  EXPECT_EQ(config.cpuCount, 1);
  EXPECT_EQ(config.entropyDevices.size(), 1u);
  EXPECT_EQ(config.socketDevices.size(), 1u);
  ASSERT_EQ(config.serialPorts.size(), 1u);
  auto console =
      std::dynamic_pointer_cast<sandbox::VZFileSerialPortAttachment>(config.serialPorts[0].attachment);
  // Without a boot log the console still exists and writes to /dev/null.
  ASSERT_TRUE(console);
  EXPECT_EQ(console->url(), "/dev/null");
  EXPECT_TRUE(console->append());
  ASSERT_TRUE(config.bootLoader);
  EXPECT_EQ(config.bootLoader->kernelURL, directory_ / "vmlinux");
  // The fixture adds no arguments of its own, so this is the defaults followed by what the builder
  // appends. root=/dev/vda is right only while the initial filesystem is the first storage device.
  EXPECT_EQ(config.bootLoader->commandLine,
            "console=hvc0 tsc=reliable init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda");
  // The root filesystem is the first block device; no mounts still share "virtiofs".
  ASSERT_EQ(config.storageDevices.size(), 1u);
  EXPECT_TRUE(config.storageDevices[0].attachment->isReadOnly());
  ASSERT_EQ(config.directorySharingDevices.size(), 1u);
  EXPECT_TRUE(shares(config).directories.empty());
  EXPECT_FALSE(config.platform.isNestedVirtualizationEnabled);

  // A pipe gives a real descriptor to compare with; ends[1] is the writing end.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  configuration_.bootLog = Vantrel::BootLog::fileHandle(VantrelOS::FileHandle(ends[1], false));
  configuration_.kernel->commandLine.initArgs = {"--debug"};
  config = build();
  auto handle =
      std::dynamic_pointer_cast<sandbox::VZFileHandleSerialPortAttachment>(config.serialPorts[0].attachment);
  ASSERT_TRUE(handle);
  // The console only sends output to the log, so no reading handle is set.
  EXPECT_FALSE(handle->fileHandleForReading());
  EXPECT_EQ(handle->fileHandleForWriting()->fileDescriptor(), ends[1]);
  // The kernel passes what follows "--" on to init, so the init arguments have to come last.
  EXPECT_THAT(config.bootLoader->commandLine, testing::EndsWith("root=/dev/vda -- --debug"));
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(ConfigurationBuilderTest, BlockMountsFollowTheRootInLetterOrder) {
  configuration_.mountsByID["c1"] = {Mount::block("ext4", image("rootfs.ext4"), "/"),
                                     Mount::block("ext4", image("writable.ext4"), "/upper"),
                                     Mount::any("tmpfs", "tmpfs", "/tmp")};
  // Shared by both calls below, as the letters promised to the guest must match the order of the
  // built disks.
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  auto attachments = configuration_.mountAttachments(*allocator);
  // The root and the two block mounts; tmpfs needs no device.
  EXPECT_EQ(attachments.storageDeviceCount, 3u);
  const auto& c1 = attachments.attachments.at("c1");
  ASSERT_EQ(c1.size(), 3u);
  // The root took vda first, so the mounts start at vdb. The tmpfs entry keeps its place in the
  // list without using a letter.
  EXPECT_EQ(c1[0].source, "/dev/vdb");
  EXPECT_EQ(c1[1].source, "/dev/vdc");
  EXPECT_EQ(c1[2].source, "tmpfs");
  auto config = configuration_.toVZ(*allocator);
  ASSERT_EQ(config.storageDevices.size(), 3u);
  // Casts to the disk image attachment to reach its path; the disks must come in the order a, b, c
  // of the letters.
  auto url = [&](std::size_t index) {
    return std::dynamic_pointer_cast<sandbox::VZDiskImageStorageDeviceAttachment>(
               config.storageDevices[index].attachment)
        ->url();
  };
  EXPECT_EQ(url(0).filename(), "initfs.ext4");
  EXPECT_EQ(url(1).filename(), "rootfs.ext4");
  EXPECT_EQ(url(2).filename(), "writable.ext4");
}

TEST_F(ConfigurationBuilderTest, SharesAreOneDeviceByTagAndTheLaterMountDecidesReadOnlyAndOwner) {
  const auto dir = directory_ / "shared";
  std::filesystem::create_directory(dir);
  // The same directory mounted by two owners with different options. One directory has one tag and
  // so one share, and here the mount under "b" settles its settings.
  configuration_.mountsByID["a"] = {Mount::share(dir.string(), "/one")};
  configuration_.mountsByID["b"] = {Mount::share(dir.string(), "/two", {"ro"})};
  auto config = build();
  const auto& directories = shares(config).directories;
  ASSERT_EQ(directories.size(), 1u);
  const auto& [tag, shared] = *directories.begin();
  EXPECT_EQ(tag, Vantrel::hashFilePath(dir.string()));
  EXPECT_EQ(shared.url, dir);
  EXPECT_TRUE(shared.readOnly);

  // No owner is set unless a mount carries an idmap option.
  EXPECT_FALSE(shared.owner);

  // Replaces the mount under "b", this time with an idmap. Its two numbers become the owner of the
  // one share, even though the mount under "a" has none.
  configuration_.mountsByID["b"] = {Mount::share(dir.string(), "/two", {}, {"idmap=4242:4343"})};
  const auto owned = build();
  ASSERT_EQ(shares(owned).directories.size(), 1u);
  EXPECT_EQ(shares(owned).directories.begin()->second.owner, (sandbox::VZSharedOwner{4242, 4343}));

  // A source directory that does not exist fails the whole build, even with valid shares beside
  // it.
  configuration_.mountsByID["c"] = {Mount::share((directory_ / "absent").string(), "/x")};
  EXPECT_VANTREL_ERROR(build(), notFound,
                       "directory " + (directory_ / "absent").string() + " does not exist");
}

TEST_F(ConfigurationBuilderTest, RefusalsInTheirOrder) {
  // Implements the general interface only, without what the VZ builder needs to make a device from
  // it.
  class Plain : public Vantrel::Interface {
   public:
    VantrelExtras::CIDRv4 ipv4Address() const override { return VantrelExtras::CIDRv4("10.0.0.2/24"); }
    std::optional<VantrelExtras::IPv4Address> ipv4Gateway() const override { return std::nullopt; }
    std::optional<VantrelExtras::MACAddress> macAddress() const override { return std::nullopt; }
  };
  auto withoutKernel = configuration_;
  withoutKernel.kernel.reset();
  // Two faults at once, no kernel and an unsupported interface. The interface is reported, so it
  // is checked first; once it is removed, the kernel error appears.
  withoutKernel.interfaces.push_back(std::make_shared<Plain>());
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  EXPECT_VANTREL_ERROR(withoutKernel.toVZ(*allocator), invalidArgument, "interface type not supported by VZ");
  withoutKernel.interfaces.clear();
  EXPECT_VANTREL_ERROR(withoutKernel.toVZ(*allocator), invalidArgument, "kernel cannot be nil");

  auto withoutRoot = configuration_;
  withoutRoot.initialFilesystem.reset();
  EXPECT_VANTREL_ERROR(withoutRoot.toVZ(*allocator), invalidArgument, "rootfs cannot be nil");

  auto otherRoot = configuration_;
  // Only the type is wrong here. A root filesystem that is not a block device is refused by name.
  otherRoot.initialFilesystem = Mount::any("tmpfs", "tmpfs", "/");
  EXPECT_VANTREL_ERROR(otherRoot.toVZ(*allocator), invalidArgument, "unsupported initfs filesystem tmpfs");

  auto rosetta = configuration_;
  rosetta.rosetta = true;
  EXPECT_VANTREL_ERROR(rosetta.toVZ(*allocator), invalidArgument,
                       "rosetta was requested but is not supported on this machine");

  // Checked only where the host lacks nested virtualization, since elsewhere this request is not
  // refused for that reason.
  if (!sandbox::VZGenericPlatformConfiguration::isNestedVirtualizationSupported()) {
    auto nested = configuration_;
    nested.nestedVirtualization = true;
    EXPECT_VANTREL_ERROR(nested.toVZ(*allocator), unsupported,
                         "nested virtualization is not supported on the platform");
  }
  EXPECT_VANTREL_ERROR(Configuration::installRosetta(), internalError, "failed to install rosetta");
}

TEST_F(ConfigurationBuilderTest, NetworkDevicesInInterfaceOrder) {
  // The second interface passes its MAC address as the last argument, with the ones between left
  // empty. The two networks differ, so a swapped order would show.
  configuration_.interfaces = {
      std::make_shared<Vantrel::NATInterface>(VantrelExtras::CIDRv4("192.168.64.2/24")),
      std::make_shared<Vantrel::NATInterface>(VantrelExtras::CIDRv4("192.168.65.2/24"), std::nullopt,
                                              std::nullopt, std::nullopt,
                                              VantrelExtras::MACAddress("02:00:00:00:00:02"))};
  auto config = build();
  ASSERT_EQ(config.networkDevices.size(), 2u);
  EXPECT_EQ(config.networkDevices[0].guest.ipv4Address->description(), "192.168.64.2/24");
  EXPECT_EQ(config.networkDevices[1].macAddress.string(), "02:00:00:00:00:02");
}

// Notes what the builder passes in and takes one letter, so that the letter shows how far the
// allocator had got.
class RecordingExtension : public Vantrel::VZInstanceExtension {
 public:
  void configureVZ(sandbox::VZVirtualMachineConfiguration& config,
                   VantrelExtras::AddressAllocator<char>& allocator, std::size_t storageDeviceCount,
                   const std::map<std::string, std::vector<Mount>>& mounts) override {
    seenCount = storageDeviceCount;
    seenDevices = config.storageDevices.size();
    seenOwners = mounts.size();
    // The letter is kept, not given back, so the next extension receives the one after it.
    nextLetter = allocator.allocate();
  }
  std::size_t seenCount = 0, seenDevices = 0, seenOwners = 0;
  char nextLetter = 0;
};

class FailingExtension : public Vantrel::VZInstanceExtension {
 public:
  void configureVZ(sandbox::VZVirtualMachineConfiguration&, VantrelExtras::AddressAllocator<char>&,
                   std::size_t, const std::map<std::string, std::vector<Mount>>&) override {
    throw VantrelError(VantrelError::Code::internalError, "extension refused");
  }
};

// A plain VMExtension without configureVZ; the builder has to pass over it and go on to the next.
class OtherExtension : public Vantrel::VMExtension {};

TEST_F(ConfigurationBuilderTest, ExtensionsSeeTheFinishedDevicesAndTheSameAllocator) {
  configuration_.mountsByID["c1"] = {Mount::block("ext4", image("rootfs.ext4"), "/")};
  auto first = std::make_shared<RecordingExtension>();
  auto second = std::make_shared<RecordingExtension>();
  configuration_.extensions = {first, std::make_shared<OtherExtension>(), second};
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  // Takes a for the root and b for the mount. toVZ takes no further letters for them, so without
  // this call the first extension would not get c.
  configuration_.mountAttachments(*allocator);
  configuration_.toVZ(*allocator);
  // The count covers the root and the one block mount, and the devices were already in the
  // configuration when the extension ran.
  EXPECT_EQ(first->seenCount, 2u);
  EXPECT_EQ(second->seenCount, 2u);
  EXPECT_EQ(first->seenDevices, 2u);
  EXPECT_EQ(first->seenOwners, 1u);
  EXPECT_EQ(first->nextLetter, 'c');
  // Both extensions drew from the same allocator, in list order.
  EXPECT_EQ(second->nextLetter, 'd');

  configuration_.extensions.push_back(std::make_shared<FailingExtension>());
  // The error of an extension leaves the build unchanged, with its own code and text.
  EXPECT_VANTREL_ERROR(build(), internalError, "extension refused");
}

}  // namespace
