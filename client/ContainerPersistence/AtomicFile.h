// Writing a file so that readers and crashes see either the old content or
// the whole new content: a temporary file beside the target, flushed to
// disk, then renamed over it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ContainerPersistence {

// Throws std::system_error; the temporary file is removed on failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

namespace detail {
// The whole content of a file; throws std::system_error.
std::string readWholeFile(const std::filesystem::path& file);
}  // namespace detail

}  // namespace ContainerPersistence
