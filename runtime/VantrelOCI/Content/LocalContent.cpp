/*
 * Reads one blob through a descriptor opened in the constructor and kept for the object's life, so
 * a later rename or removal of the path does not change what is read. The reading methods seek to
 * their own start first and therefore do not depend on where an earlier call stopped. The
 * whole-blob read is bounded, while ranges and the digest are not.
 */
#include "VantrelOCI/Content/LocalContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelOCI {

const std::uint64_t LocalContent::maxDecodedSize = VantrelExtras::mib(4);

LocalContent::LocalContent(std::filesystem::path path) : path_(std::move(path)) {
  // O_NOFOLLOW makes open fail on a symbolic link, so a link is reported as notFound, just like a
  // missing file.
  VantrelOS::UniqueDescriptor fd(
      VantrelOS::Syscall::retrying([&] { return ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) throw VantrelError(VantrelError::Code::notFound, "content at path " + path_.string());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    throw VantrelError(VantrelError::Code::internalError, "failed to stat " + path_.string());
  if (!S_ISREG(status.st_mode))
    throw VantrelError(VantrelError::Code::internalError,
                       "refusing to read non-regular file at " + path_.string());
  // The member takes the descriptor only after the checks; on a throw above, the local one closes
  // it.
  fd_ = std::move(fd);
}

void LocalContent::seek(std::uint64_t offset) {
  // Seeking past the end succeeds; the read that follows then returns nothing, which gives the
  // empty result for such offsets.
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) VantrelOS::throwPOSIXError();
}

SHA256Value LocalContent::digest() {
  seek(0);
  SHA256 hash;
  // Hashing in 64 KiB pieces keeps memory use constant for large layers.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n =
        VantrelOS::Syscall::retrying([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (n < 0) VantrelOS::throwPOSIXError();
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  seek(0);
  return hash.finalize();
}

std::uint64_t LocalContent::size() {
  // fstat leaves the read position alone, so no seek is needed here.
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0)
    throw VantrelError(VantrelError::Code::internalError,
                       "could not determine file size for " + path_.string());
  return static_cast<std::uint64_t>(status.st_size);
}

std::vector<std::uint8_t> LocalContent::data() {
  // One byte more than the bound shows an oversized blob without reading it all.
  seek(0);
  auto bytes = readUpTo(fd_.get(), maxDecodedSize + 1);
  seek(0);
  // Exactly 4194304 bytes are accepted; 4194305 bytes in the buffer mean the blob is too long, by
  // however much.
  if (bytes.size() > maxDecodedSize)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "content at " + path_.string() + " exceeds the " + std::to_string(maxDecodedSize) +
                           " byte limit for documents read from the content store");
  return bytes;
}

std::optional<std::vector<std::uint8_t>> LocalContent::data(std::uint64_t offset, std::int64_t length) {
  seek(offset);
  // A range is cut at the end of the file: offset 90 and length 20 in a blob of 100 bytes give 10
  // bytes. A negative length is treated like 0 and reads to the end.
  if (length > 0) return readUpTo(fd_.get(), static_cast<std::uint64_t>(length));
  return readUpTo(fd_.get(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace VantrelOCI
