// Small file helpers shared by the content store, the content writer and the
// layout client: closing with errors reported, bounded reads, whole writes,
// files replaced atomically and moves that never replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOCI {

// Closes the descriptor now and throws the POSIX error of a failed close (a
// deferred write error). EINTR is no failure: Linux has closed it anyway.
void closeReportingErrors(VantrelOS::UniqueDescriptor& fd);

// Reads from the current position until `limit` bytes are there or the file
// ends; throws the POSIX error of a failed read.
std::vector<std::uint8_t> readUpTo(int fd, std::uint64_t limit);

// Writes every byte, repeating short writes; throws the POSIX error.
void writeAll(int fd, std::span<const std::uint8_t> bytes);

// Writes the bytes to a new file beside `path`, flushes it and renames it
// over `path`, so a reader sees the old file or the whole new one. The
// temporary file is removed on failure. Throws the POSIX error.
void writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        unsigned mode = 0644);

// Renames `from` to `to` unless something exists at `to`. Returns false
// (and leaves both alone) when `to` exists; throws the POSIX error otherwise.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace VantrelOCI
