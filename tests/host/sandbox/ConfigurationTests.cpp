#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.h"
#include "sandbox/KernelCommandLine.h"
#include "sandbox/VZError.h"
#include "sandbox/VirtualMachineConfiguration.h"

using namespace sandbox;

namespace {

class ConfigurationTest : public testing::Test {
 protected:
  ConfigurationTest() {
    testsupport::writeFile(directory_ / "vmlinux", "kernel");
    valid_.bootLoader.emplace(directory_ / "vmlinux");
    valid_.socketDevices.emplace_back();
  }
  testsupport::TemporaryDirectory directory_;
  VZVirtualMachineConfiguration valid_;
};

std::string refusal(const VZVirtualMachineConfiguration& configuration) {
  try {
    configuration.validate();
  } catch (const VZError& error) {
    EXPECT_EQ(error.code(), VZError::Code::invalidVirtualMachineConfiguration);
    return error.description();
  }
  return "";
}

TEST_F(ConfigurationTest, RefusesWhatNoSandboxCanBootWith) {
  EXPECT_EQ(refusal(valid_), "");
  testsupport::writeFile(directory_ / "empty", "");
  const std::vector<std::pair<std::function<void(VZVirtualMachineConfiguration&)>, std::string>> cases{
      {[](auto& c) { c.cpuCount = 0; }, "the CPU count 0 is outside"},
      {[](auto& c) { c.cpuCount = VZVirtualMachineConfiguration::maximumAllowedCPUCount() + 1; },
       "the CPU count"},
      {[](auto& c) { c.memorySize = 1024; }, "the memory size 1024 is outside"},
      {[](auto& c) { c.memorySize = (3ull << 20) + 1; }, "is not a whole number of mebibytes"},
      {[](auto& c) { c.bootLoader.reset(); }, "no boot loader"},
      {[&](auto& c) { c.bootLoader->kernelURL = directory_ / "missing"; }, "No such file or directory"},
      {[&](auto& c) { c.bootLoader->kernelURL = directory_ / "empty"; }, "is not a non-empty regular file"},
      {[&](auto& c) { c.bootLoader->kernelURL = directory_.path(); }, "is not a non-empty regular file"},
      {[](auto& c) { c.socketDevices.resize(2); }, "more than one socket device"},
      {[](auto& c) {
         for (int i = 0; i < 27; ++i) c.storageDevices.emplace_back(nullptr);
       },
       "more than 26 storage devices"},
      {[](auto& c) {
         c.directorySharingDevices.emplace_back("tag");
         c.directorySharingDevices.back().share =
             std::make_shared<VZSingleDirectoryShare>(VZSharedDirectory("/tmp", true));
         c.directorySharingDevices.push_back(c.directorySharingDevices.back());
       },
       "two directory sharing devices with the tag tag"},
      {[](auto& c) {
         c.networkDevices.emplace_back();
         c.networkDevices.back().attachment = std::make_shared<VZNATNetworkDeviceAttachment>();
       },
       "a NAT network device needs the guest's IPv4 address"},
  };
  for (const auto& [change, message] : cases) {
    auto configuration = valid_;
    change(configuration);
    EXPECT_THAT(refusal(configuration), testing::HasSubstr(message));
  }
}

TEST_F(ConfigurationTest, DevicesCheckTheirOwnValues) {
  for (const std::string& tag : std::vector<std::string>{"", ".", "..", "a/b", std::string(37, 'a')})
    EXPECT_THROW(VZVirtioFileSystemDeviceConfiguration{tag}, VZError) << tag;
  EXPECT_NO_THROW(VZVirtioFileSystemDeviceConfiguration(std::string(36, 'a')));
  EXPECT_THROW(
      VZDiskImageStorageDeviceAttachment(directory_ / "missing.img", true, VZDiskImageCachingMode::cached,
                                         VZDiskImageSynchronizationMode::fsync),
      VZError);
  EXPECT_THROW(VZDiskImageStorageDeviceAttachment(directory_.path(), true, VZDiskImageCachingMode::cached,
                                                  VZDiskImageSynchronizationMode::fsync),
               VZError);
  EXPECT_THROW(
      VZNetworkBlockDeviceStorageDeviceAttachment("http://x", 1, false, VZDiskSynchronizationMode::full),
      VZError);
  EXPECT_THROW(VZFileSerialPortAttachment(directory_ / "no" / "such" / "dir", true), VZError);
  EXPECT_EQ(VZMACAddress::fromString("02:00:00:aa:bb:cc")->string(), "02:00:00:aa:bb:cc");
  for (const char* text : {"02-00-00-aa-bb-cc", "01:00:5e:00:00:01", "02:00:00:aa:bb", "zz:00:00:aa:bb:cc"})
    EXPECT_FALSE(VZMACAddress::fromString(text)) << text;
  EXPECT_EQ(VZLinuxRosettaDirectoryShare::availability(), VZLinuxRosettaAvailability::notSupported);
  EXPECT_THROW(VZLinuxRosettaDirectoryShare(), VZError);
}

TEST(KernelCommandLineTest, TakesTheRootAndTheFirstProcess) {
  auto line = KernelCommandLine::parse(
      "console=hvc0 tsc=reliable init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda -- --log-level debug");
  EXPECT_EQ(line.root, "/dev/vda");
  EXPECT_EQ(line.rootBlockDevice(), 0u);
  EXPECT_EQ(line.rootType, "ext4");
  EXPECT_TRUE(line.readOnly);
  EXPECT_EQ(line.init, "/sbin/revovid");
  EXPECT_EQ(line.initArguments, (std::vector<std::string>{"--log-level", "debug"}));

  auto shared = KernelCommandLine::parse("rootfstype=virtiofs root=rootfs ro rw");
  EXPECT_FALSE(shared.rootBlockDevice());
  EXPECT_FALSE(shared.readOnly);
  EXPECT_EQ(shared.init, "/sbin/init");
  EXPECT_EQ(KernelCommandLine::parse("root=/dev/vdc").rootBlockDevice(), 2u);
  EXPECT_THROW(KernelCommandLine::parse("console=hvc0 init=/sbin/init"), VZError);
  EXPECT_THROW(KernelCommandLine::parse("root=/dev/vda init=sbin/init"), VZError);
}

}  // namespace
