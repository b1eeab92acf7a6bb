// A release of the container platform as major.minor.patch, read from what
// the API server prints for "--version".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct PlatformVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  friend auto operator<=>(const PlatformVersion&, const PlatformVersion&) = default;

  // "1.3.1"
  std::string description() const;

  // The version named in a "--version" line or a bare version text: the
  // word after "version" when there is one, else the first word that starts
  // with at least two dot-separated numbers. None for text without one.
  static std::optional<PlatformVersion> parse(std::string_view text);
};
