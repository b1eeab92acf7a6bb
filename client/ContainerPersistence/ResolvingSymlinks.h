// The canonical form of a file-system path.
#pragma once

#include <filesystem>

namespace ContainerPersistence {

// The absolute canonical form of a path (every symbolic link, "." and ".."
// resolved). Throws std::system_error with the system's error number, naming
// the path.
std::filesystem::path resolvingSymlinks(const std::filesystem::path& path);

}  // namespace ContainerPersistence
