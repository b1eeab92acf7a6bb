// One usable install of the container platform: a directory whose
// "bin/container-apiserver" is an executable file.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tarnwick/Backend/PlatformVersion.h"

struct ResolvedBinary {
  enum class Source { userConfigured, managed, system, homebrew, bundled };

  // "custom path", "installed by Narvo", "system install", "Homebrew", "bundled".
  static std::string rawValue(Source source);
  static std::optional<Source> sourceFromRawValue(const std::string& rawValue);

  ResolvedBinary(std::string installRoot, Source source, std::optional<PlatformVersion> version)
      : installRoot(installRoot),
        apiserverPath(installRoot + "/bin/container-apiserver"),
        source(source),
        version(version) {}

  // As listed: neither standardised nor with links resolved.
  std::string installRoot;
  std::string apiserverPath;
  Source source;
  std::optional<PlatformVersion> version;

  // "Homebrew · 1.3.1", or the bare source text when the version is unknown.
  std::string label() const;

  friend bool operator==(const ResolvedBinary&, const ResolvedBinary&) = default;
};
