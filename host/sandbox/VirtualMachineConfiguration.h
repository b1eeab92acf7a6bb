// Everything a sandbox boots with, and the checks made before a virtual
// machine is made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sandbox/BootLoader.h"
#include "sandbox/DirectorySharing.h"
#include "sandbox/NetworkDevice.h"
#include "sandbox/SerialPort.h"
#include "sandbox/Storage.h"

namespace sandbox {

// The guest's randomness comes from the host's kernel; the device only
// records that it was asked for.
struct VZVirtioEntropyDeviceConfiguration {};
// The sandbox's vsock device (its hybrid vsock socket).
struct VZVirtioSocketDeviceConfiguration {};

struct VZVirtualMachineConfiguration {
  std::int64_t cpuCount = 1;
  std::uint64_t memorySize = 512ull << 20;
  std::optional<VZLinuxBootLoader> bootLoader;
  VZGenericPlatformConfiguration platform;
  std::vector<VZVirtioEntropyDeviceConfiguration> entropyDevices;
  std::vector<VZVirtioSocketDeviceConfiguration> socketDevices;
  std::vector<VZVirtioConsoleDeviceSerialPortConfiguration> serialPorts;
  std::vector<VZVirtioNetworkDeviceConfiguration> networkDevices;
  std::vector<VZVirtioBlockDeviceConfiguration> storageDevices;
  std::vector<VZVirtioFileSystemDeviceConfiguration> directorySharingDevices;

  // 1 to the host's count of online processors.
  static std::int64_t minimumAllowedCPUCount() { return 1; }
  static std::int64_t maximumAllowedCPUCount();
  // 1 MiB to the host's physical memory (rounded up to whole gibibytes), in
  // whole mebibytes.
  static std::uint64_t minimumAllowedMemorySize() { return 1ull << 20; }
  static std::uint64_t maximumAllowedMemorySize();
  // The most block devices one guest can name ("/dev/vda" to "/dev/vdz").
  static constexpr std::size_t maximumStorageDevices = 26;

  // Throws VZError (invalidVirtualMachineConfiguration) naming the first
  // problem: counts and sizes out of range, no boot loader, a kernel that is
  // not a readable non-empty file, more than one socket device, too many
  // block devices, two sharing devices with one tag, a network device without
  // an attachment (or a NAT one without the guest's IPv4 address), nested
  // virtualization the host cannot give.
  void validate() const;
};

}  // namespace sandbox
