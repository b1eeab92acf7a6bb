/*
 * Wraps the POSIX read, write, close and rename calls so that failures are thrown as POSIX errors
 * instead of returned. Reads and writes are retried when interrupted and repeated when they
 * transfer less than asked. Replacing a whole file is left to VantrelOS.
 */
#include "VantrelOCI/Content/FileIO.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "VantrelOS/AtomicFile.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelOCI {

using VantrelOS::Syscall;

void closeReportingErrors(VantrelOS::UniqueDescriptor& fd) {
  // Ownership is given up before closing, so the descriptor is not closed twice when this throws.
  // An empty holder is passed over.
  const int owned = fd.release();
  if (owned >= 0 && ::close(owned) != 0 && errno != EINTR) VantrelOS::throwPOSIXError();
}

std::vector<std::uint8_t> readUpTo(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  constexpr std::uint64_t chunk = 1 << 16;
  while (bytes.size() < limit) {
    const std::size_t offset = bytes.size();
    // The buffer grows by at most 64 KiB per read, so a huge limit reserves nothing up front. With
    // a limit of 100000, full reads ask for 65536 and then 34464 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - offset));
    bytes.resize(offset + want);
    const ssize_t n = Syscall::retrying([&] { return ::read(fd, bytes.data() + offset, want); });
    if (n < 0) VantrelOS::throwPOSIXError();
    // Cuts the buffer back to what was read; at the end of the file this drops the whole unused
    // step.
    bytes.resize(offset + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = Syscall::retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) VantrelOS::throwPOSIXError();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        unsigned mode) {
  // AtomicFileError is the plain POSIX error callers expect.
  VantrelOS::replaceFileAtomically(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                   {.mode = static_cast<mode_t>(mode)});
}

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel tests for the target and renames in one step, so nothing can appear at the target
  // in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  VantrelOS::throwPOSIXError();
}

}  // namespace VantrelOCI
