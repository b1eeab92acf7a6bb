// The few file operations the records need: copying an image or a directory
// to a new place, and reading and replacing whole files. Failures are
// std::filesystem::filesystem_error values carrying the system's errno.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ContainerResource {

// Copies a file, a symbolic link (as a link) or a directory with everything
// in it to `to`, where nothing may exist yet. A file shares its extents with
// the source where the filesystem can, and otherwise keeps its holes, so a
// sparse disk image stays sparse. A file copy that fails is removed.
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);

std::string readWholeFile(const std::filesystem::path& path);

// Writes the bytes to a new hidden file beside `path`, flushes it and renames
// it over `path`, so a reader sees the old contents or the new, never a part.
// The file gets the permissions the process's defaults give.
void replaceFileContents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ContainerResource
