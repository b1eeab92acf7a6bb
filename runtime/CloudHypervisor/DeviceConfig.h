// The devices of a virtual machine in the monitor's API: disks, network
// devices, virtio-fs shares and the vsock device, and the monitor's answer
// when one is added to a running VM. The records carry values through as
// given; the monitor judges them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CloudHypervisor {

enum class ImageType { raw, qcow2, fixedVhd, vhdx, unknown };

// The JSON text of the case ("Raw", "Qcow2", ...).
std::string_view rawValue(ImageType type);
// The case whose text is exactly this one (letter case counts).
std::optional<ImageType> imageTypeFromRawValue(std::string_view text);

struct DiskConfig {
  std::string path{};
  std::optional<bool> readonly{};
  std::optional<bool> direct{};
  std::optional<bool> iommu{};
  std::optional<std::string> id{};
  std::optional<std::uint16_t> pciSegment{};
  std::optional<ImageType> imageType{};

  friend bool operator==(const DiskConfig&, const DiskConfig&) = default;
};

struct NetConfig {
  std::optional<std::string> tap{};
  std::optional<std::string> ip{};
  std::optional<std::string> mask{};
  std::optional<std::string> mac{};
  std::optional<std::int64_t> mtu{};
  std::optional<std::int64_t> numQueues{};
  std::optional<std::int64_t> queueSize{};
  std::optional<std::string> id{};

  friend bool operator==(const NetConfig&, const NetConfig&) = default;
};

struct FsConfig {
  std::string tag{};
  std::string socket{};
  std::optional<std::int64_t> numQueues{};
  std::optional<std::int64_t> queueSize{};
  std::optional<std::string> id{};
  std::optional<std::uint16_t> pciSegment{};

  friend bool operator==(const FsConfig&, const FsConfig&) = default;
};

struct VsockConfig {
  std::uint32_t cid = 0;
  std::string socket{};
  std::optional<bool> iommu{};
  std::optional<std::string> id{};

  friend bool operator==(const VsockConfig&, const VsockConfig&) = default;
};

struct PciDeviceInfo {
  std::string id{};
  std::string bdf{};

  friend bool operator==(const PciDeviceInfo&, const PciDeviceInfo&) = default;
};

}  // namespace CloudHypervisor
