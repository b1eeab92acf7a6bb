// The key=value words of `machine set <name> key=value...`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Modes {

struct MachineSettingsWords {
  std::optional<std::int64_t> cpus;
  std::optional<std::string> memory;
  std::optional<std::string> homeMount;

  friend bool operator==(const MachineSettingsWords&, const MachineSettingsWords&) = default;
};

// Words that are not "key=value" with both sides non-empty, and keys other
// than cpus, memory and home-mount, are passed over; a later word for a key
// replaces an earlier one (a cpus value that is no decimal integer leaves
// none).
MachineSettingsWords parseMachineSettings(const std::vector<std::string>& words);

// An optional sign and decimal digits within 64 bits; none for anything else.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

}  // namespace Modes
