// The operating system and processor an image is built for, with the
// normalisation of architecture names, equality that ignores OS version and
// features, and the tests by which index entries are picked.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

struct NormalizedArchitecture {
  std::string architecture;
  std::optional<std::string> defaultVariant;
};

// "aarch64"/"arm64" -> arm64 (v8); "x86_64"/"x86-64"/"amd64" -> amd64;
// "arm"/"armhf"/"armel" -> arm (v7); anything else unchanged, no variant.
NormalizedArchitecture normalizeArch(std::string_view architecture);

class Platform {
 public:
  // Stores the architecture as given; it is normalised when read.
  Platform(std::string arch, std::string os, std::optional<std::string> osVersion = std::nullopt,
           std::optional<std::vector<std::string>> osFeatures = std::nullopt,
           std::optional<std::string> variant = std::nullopt);

  // Parses "os/arch[/variant]".
  static Platform from(std::string_view text);

  // The host's platform for running Linux images, read from uname each time.
  static Platform current();

  std::optional<std::string> osVersion;
  std::optional<std::vector<std::string>> osFeatures;
  std::optional<std::string> variant;

  const std::string& os() const { return os_; }
  // The normalised architecture.
  std::string architecture() const;
  // The architecture as it was given.
  const std::string& storedArchitecture() const { return architecture_; }

  // "os/arch", plus "/variant" when one is present, except for arm64 with v8.
  std::string description() const;

  friend bool operator==(const Platform& a, const Platform& b);

  // The pattern match `asked ~= offered`: whether the offered platform can
  // serve the one asked for (amd64 serves 386; newer arm variants serve older).
  static bool matches(const Platform& asked, const Platform& offered);

  std::size_t hashValue() const;

 private:
  std::string architecture_;
  std::string os_;
};

// With a wanted platform, a test that holds for candidates equal to it;
// without one, a test that holds for every candidate.
std::function<bool(const Platform&)> createPlatformMatcher(const std::optional<Platform>& wanted);

}  // namespace VantrelOCI

template <>
struct std::hash<VantrelOCI::Platform> {
  std::size_t operator()(const VantrelOCI::Platform& platform) const noexcept { return platform.hashValue(); }
};

template <>
struct JSONCoding::Coding<VantrelOCI::Platform> {
  static void encode(Encoder& e, const VantrelOCI::Platform& value);
  static VantrelOCI::Platform decode(const Decoder& d);
};
