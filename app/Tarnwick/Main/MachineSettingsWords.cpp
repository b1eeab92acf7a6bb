/*
 * Reads the settings of `machine set` and, with the same integer parser, the count after compose's
 * `--tail`.
 */
#include "Tarnwick/Main/MachineSettingsWords.h"

#include <charconv>

namespace Modes {

std::optional<std::int64_t> parseDecimalInteger(const std::string& text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole text must be used up, so "12x" fails. from_chars takes no sign for an unsigned type,
  // so "+-5" fails too.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto largest = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is valid only after "-", and is
    // returned as INT64_MIN directly because it does not fit in int64_t before negation.
    if (magnitude > largest + 1) return std::nullopt;
    return magnitude == largest + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > largest) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

MachineSettingsWords parseMachineSettings(const std::vector<std::string>& words) {
  MachineSettingsWords settings;
  for (const auto& word : words) {
    const auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == word.size()) continue;
    const auto key = word.substr(0, equals);
    auto value = word.substr(equals + 1);
    if (key == "cpus") {
      // Assigned even when parsing fails, so `cpus=4 cpus=x` ends with no value.
      settings.cpus = parseDecimalInteger(value);
    } else if (key == "memory") {
      settings.memory = std::move(value);
    } else if (key == "home-mount") {
      settings.homeMount = std::move(value);
    }
  }
  return settings;
}

}  // namespace Modes
