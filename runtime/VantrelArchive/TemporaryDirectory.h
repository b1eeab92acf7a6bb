// Private scratch directories of the archive layer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace VantrelArchive {

// Makes <temporary directory>/<UUID>/<baseName>.<unique suffix>, readable and
// writable by the owner only, and returns it; none when it cannot be made.
// Removing it is the caller's task (the UUID parent stays behind).
std::optional<std::filesystem::path> createTemporaryDirectory(const std::string& baseName);

}  // namespace VantrelArchive
