/*
 * Reads a file front to back with plain read() calls and hands out each chunk as its own vector.
 * The constructor opens the file but only records a failure, which nextChunk() reports.
 * isFinished_ ends the sequence for good, whether set by a short chunk, the end of the file or
 * close().
 */
#include "ContainerBuild/BufferedCopyReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ContainerBuild {

BufferedCopyReader::BufferedCopyReader(const std::filesystem::path& path, std::size_t chunkSize)
    : chunkSize_(chunkSize) {
  if (path.empty())
    throw Error(Error::Code::fileReadNoSuchFile,
                "The file couldn't be opened because there is no such file.");
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is saved at once, because later calls may overwrite it before nextChunk() reports it.
  if (!fd_.valid()) openError_ = errno;
  reusableBuffer_.resize(chunkSize_);
}

std::optional<std::vector<std::uint8_t>> BufferedCopyReader::nextChunk() {
  if (isFinished_) return std::nullopt;
  if (!fd_.valid()) {
    // EBADF stands in when opening succeeded but the descriptor is gone, as after reset(), which
    // does not set isFinished_.
    const int error = openError_ != 0 ? openError_ : EBADF;
    throw Error(Error::Code::fileReadUnknown,
                std::string("The file couldn't be read: ") + std::strerror(error));
  }
  std::size_t filled = 0;
  // A regular file gives short reads only at its end, but a signal may cut
  // one short; fill the chunk until the end is really reached.
  while (filled < chunkSize_) {
    const ssize_t count = ::read(fd_.get(), reusableBuffer_.data() + filled, chunkSize_ - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (filled > 0) break;
      throw Error(Error::Code::fileReadUnknown,
                  std::string("The file couldn't be read: ") + std::strerror(errno));
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // Reached when the size is a multiple of the chunk size: 8 bytes in chunks of 4 give two full
  // chunks, and the third call finds nothing.
  if (filled == 0) {
    isFinished_ = true;
    return std::nullopt;
  }
  if (filled < chunkSize_) isFinished_ = true;
  // The caller gets a copy, so the next call can overwrite the buffer.
  return std::vector<std::uint8_t>(reusableBuffer_.begin(),
                                   reusableBuffer_.begin() + static_cast<long>(filled));
}

void BufferedCopyReader::close() {
  fd_.reset();
  // Makes later calls to nextChunk() return none instead of failing on the closed descriptor.
  isFinished_ = true;
}

void BufferedCopyReader::reset() {
  fd_.reset();
  throw Error(Error::Code::fileReadUnsupportedScheme,
              "reset not supported with InputStream-based implementation");
}

std::uint64_t BufferedCopyReader::currentOffset() const {
  throw Error(Error::Code::fileReadUnsupportedScheme,
              "offset tracking not supported with InputStream-based implementation");
}

void BufferedCopyReader::seek(std::uint64_t) {
  throw Error(Error::Code::fileReadUnsupportedScheme,
              "seeking not supported with InputStream-based implementation");
}

}  // namespace ContainerBuild
