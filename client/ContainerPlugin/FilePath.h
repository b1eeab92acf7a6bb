// Plain file paths worked out lexically: made from a string (repeated and
// trailing separators dropped), normalised and resolved against a base
// directory without looking at the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ContainerPlugin {

struct FilePath {
  // Removes "." components and each ".." with the component before it; a
  // ".." directly after the root is dropped, leading ".." of a relative path
  // stay. The result has no trailing separator.
  static std::filesystem::path lexicallyNormalized(const std::filesystem::path& path);

  // `value` made absolute against `base` and normalised; `defaultPath`
  // normalised when `value` is absent or empty.
  static std::filesystem::path resolve(const std::filesystem::path& base,
                                       const std::optional<std::string>& value,
                                       const std::filesystem::path& defaultPath);
  // As above, with nothing for an absent or empty `value`.
  static std::optional<std::filesystem::path> resolve(const std::filesystem::path& base,
                                                      const std::optional<std::string>& value);
};

}  // namespace ContainerPlugin
