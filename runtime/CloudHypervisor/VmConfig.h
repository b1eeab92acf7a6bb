// The whole description of one virtual machine in the monitor's API: the
// body of the create call and the configuration the information calls
// report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CloudHypervisor/DeviceConfig.h"

namespace CloudHypervisor {

struct CpusConfig {
  std::int64_t bootVcpus = 0;
  std::int64_t maxVcpus = 0;

  friend bool operator==(const CpusConfig&, const CpusConfig&) = default;
};

struct MemoryConfig {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> hotplugSize{};
  std::optional<bool> mergeable{};
  std::optional<bool> shared{};

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

struct PayloadConfig {
  std::string kernel{};
  std::optional<std::string> initramfs{};
  std::optional<std::string> cmdline{};

  friend bool operator==(const PayloadConfig&, const PayloadConfig&) = default;
};

// The console and the serial port. The mode does not tie `file` or `socket`:
// both are written as given whatever the mode.
struct ConsoleConfig {
  // The case names are the JSON texts.
  enum class Mode { Off, Pty, Tty, File, Socket, Null };

  Mode mode = Mode::Off;
  std::optional<std::string> file{};
  std::optional<std::string> socket{};

  friend bool operator==(const ConsoleConfig&, const ConsoleConfig&) = default;
};

std::string_view rawValue(ConsoleConfig::Mode mode);
// The mode whose text is exactly this one (letter case counts).
std::optional<ConsoleConfig::Mode> consoleModeFromRawValue(std::string_view text);

struct VmConfig {
  CpusConfig cpus{};
  MemoryConfig memory{};
  PayloadConfig payload{};
  std::optional<std::vector<DiskConfig>> disks{};
  std::optional<std::vector<NetConfig>> net{};
  std::optional<std::vector<FsConfig>> fs{};
  std::optional<VsockConfig> vsock{};
  ConsoleConfig console{};
  ConsoleConfig serial{};

  friend bool operator==(const VmConfig&, const VmConfig&) = default;
};

}  // namespace CloudHypervisor
