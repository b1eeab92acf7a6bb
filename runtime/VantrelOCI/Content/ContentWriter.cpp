/*
 * Stores blobs in one directory under names derived from their content. Bytes already in memory
 * are hashed first and then written straight to their final name. A file's digest is known only
 * after its last byte, so it is streamed to a randomly named temporary beside the target, hashed
 * on the way, and renamed afterwards. Both paths return the size and digest of what was stored,
 * and the temporary is removed whether the rename happens, is declined or fails.
 */
#include "VantrelOCI/Content/ContentWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Syscall.h"

namespace VantrelOCI {

namespace {

// 1 MiB, the most held in memory at a time however large the copied file is.
constexpr std::size_t copyBufferSize = 1 << 20;

// The failure of the system call that just failed, with its errno as cause.
[[noreturn]] void failWithErrno(const std::string& message) {
  // An errno of 0 would make a meaningless cause, so EINVAL stands in for it.
  const int code = errno > 0 ? errno : EINVAL;
  throw VantrelError(VantrelError::Code::internalError, message, VantrelOS::POSIXError(code));
}

}  // namespace

ContentWriter::ContentWriter(std::filesystem::path base) : base_(std::move(base)) {
  // With an error_code, a missing or unreadable path yields false instead of a filesystem
  // exception, so callers see one kind of error.
  std::error_code error;
  if (!std::filesystem::is_directory(base_, error))
    throw VantrelError(VantrelError::Code::internalError,
                       "cannot create ContentWriter for path " + base_.string() + ", not a directory");
}

ContentWriter::Written ContentWriter::write(std::span<const std::uint8_t> bytes) {
  const SHA256Value digest = SHA256::hash(bytes);
  writeFileReplacing(base_ / ParsedDigest(digest).encoded(), bytes);
  return {static_cast<std::int64_t>(bytes.size()), digest};
}

ContentWriter::Written ContentWriter::create(const std::filesystem::path& source) {
  // The temporary lies in the target's own directory, which keeps the later rename within one file
  // system.
  const std::filesystem::path temporary = base_ / VantrelExtras::randomUUIDText();
  const Written written = copy(source, temporary);
  const std::filesystem::path target = base_ / ParsedDigest(written.digest).encoded();
  // When the target exists, renameNoReplace returns false and the temporary is still there; the
  // unlink after the try removes it. After a successful rename that unlink finds nothing and its
  // failure is ignored.
  try {
    // Content already stored under that name is the same content: keep it.
    renameNoReplace(temporary, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  ::unlink(temporary.c_str());
  return written;
}

ContentWriter::Written ContentWriter::copy(const std::filesystem::path& source,
                                           const std::filesystem::path& destination) {
  using VantrelOS::Syscall;
  VantrelOS::UniqueDescriptor input(
      Syscall::retrying([&] { return ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!input.valid()) failWithErrno("failed to open " + source.string() + " for reading");
  struct stat status {};
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(input.get(), &status) != 0) failWithErrno("failed to stat " + source.string());
  if (!S_ISREG(status.st_mode))
    throw VantrelError(VantrelError::Code::internalError,
                       "refusing to copy non-regular file at " + source.string());

  // O_EXCL makes an existing destination an error. That failure does not go through the removing
  // handler below, so a file this call did not create is left alone.
  VantrelOS::UniqueDescriptor output(Syscall::retrying(
      [&] { return ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
  if (!output.valid()) failWithErrno("failed to create temporary file at " + destination.string());

  auto failRemovingDestination = [&](const std::string& message) {
    // errno is saved first because the close and the unlink may overwrite it.
    const int code = errno > 0 ? errno : EINVAL;
    output.reset();
    ::unlink(destination.c_str());
    throw VantrelError(VantrelError::Code::internalError, message, VantrelOS::POSIXError(code));
  };

  std::vector<std::uint8_t> buffer(copyBufferSize);
  SHA256 hash;
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = Syscall::retrying([&] { return ::read(input.get(), buffer.data(), buffer.size()); });
    if (n < 0) failRemovingDestination("failed to read from " + source.string());
    if (n == 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
    hash.update(chunk);
    // A write may take only part of the chunk: if 1000000 of 1048576 bytes go out, the next round
    // sends the remaining 48576.
    for (std::span<const std::uint8_t> rest = chunk; !rest.empty();) {
      const ssize_t written =
          Syscall::retrying([&] { return ::write(output.get(), rest.data(), rest.size()); });
      if (written < 0) failRemovingDestination("failed to write to " + destination.string());
      rest = rest.subspan(static_cast<std::size_t>(written));
    }
    total += n;
  }
  // Closed by hand because a delayed write error may show up only here; release() keeps the
  // destructor from closing the descriptor again.
  if (::close(output.release()) != 0) {
    const int code = errno > 0 ? errno : EINVAL;
    ::unlink(destination.c_str());
    throw VantrelError(VantrelError::Code::internalError, "failed to write to " + destination.string(),
                       VantrelOS::POSIXError(code));
  }
  return {total, hash.finalize()};
}

}  // namespace VantrelOCI
