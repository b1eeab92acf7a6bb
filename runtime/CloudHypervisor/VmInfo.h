// The answers of the monitor's information calls: the VM with its run state,
// and the monitor's own version and process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CloudHypervisor/VmConfig.h"

namespace CloudHypervisor {

// The case names are the JSON texts.
enum class VmState { Created, Running, Shutdown, Paused, BreakPoint };

std::string_view rawValue(VmState state);
// The state whose text is exactly this one (letter case counts).
std::optional<VmState> vmStateFromRawValue(std::string_view text);

struct VmInfo {
  VmConfig config{};
  VmState state = VmState::Created;
  std::optional<std::uint64_t> memoryActualSize{};

  friend bool operator==(const VmInfo&, const VmInfo&) = default;
};

struct VmmPingResponse {
  std::string version{};
  std::optional<std::int64_t> pid{};
  std::optional<std::vector<std::string>> features{};
  std::optional<std::string> buildVersion{};

  friend bool operator==(const VmmPingResponse&, const VmmPingResponse&) = default;
};

struct VmmInfo {
  std::string version{};
  std::optional<std::int64_t> pid{};
  std::optional<std::string> buildVersion{};
  std::optional<VmConfig> config{};

  friend bool operator==(const VmmInfo&, const VmmInfo&) = default;
};

}  // namespace CloudHypervisor
