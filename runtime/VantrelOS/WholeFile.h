// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

namespace VantrelOS {

// The whole content of the file; throws the POSIX error of a failed open or
// read, which callers word as they need.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace VantrelOS
