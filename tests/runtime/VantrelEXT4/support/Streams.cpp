/*
 * Implements the read calls through which the formatter pulls file content: a positive count is
 * data, zero for a non-empty request is the end, and a negative count can come only from the host
 * file.
 */
#include "Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace ext4test {

FileStream::FileStream(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
}

FileStream::~FileStream() {
  ::close(fd_);
}

ssize_t FileStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, maxLength);
    // A signal that interrupts the call before data arrives gives EINTR, which is retried rather
    // than passed on.
    if (count >= 0 || errno != EINTR) return count;
  }
}

ssize_t BytesStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  // offset_ stays at or below the size, so the subtraction cannot wrap.
  const std::size_t count = std::min(maxLength, bytes_.size() - offset_);
  std::memcpy(buffer, bytes_.data() + offset_, count);
  offset_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t PatternStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, size_ - offset_));
  for (std::size_t i = 0; i < count; ++i) buffer[i] = patternByte(offset_ + i);
  offset_ += count;
  return static_cast<ssize_t>(count);
}

}  // namespace ext4test
