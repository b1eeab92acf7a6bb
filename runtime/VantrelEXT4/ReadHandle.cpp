/*
 * Repeats pread from a position kept here until the buffer is full or the file ends, so a short
 * count means the end of the file and failures arrive as exceptions.
 */
#include "VantrelEXT4/ReadHandle.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "VantrelOS/POSIXError.h"

namespace VantrelEXT4 {

void ReadHandle::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    VantrelOS::throwPOSIXError(EINVAL);
  position_ = offset;
}

std::size_t ReadHandle::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (position_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t count =
        ::pread(descriptor_.get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(position_));
    if (count < 0) {
      // Interrupted by a signal before any byte arrived, so the same request is repeated.
      if (errno == EINTR) continue;
      VantrelOS::throwPOSIXError();
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
    position_ += static_cast<std::uint64_t>(count);
  }
  return done;
}

std::uint64_t ReadHandle::size() const {
  // This moves the descriptor's own offset, which read() never uses.
  const off_t end = ::lseek(descriptor_.get(), 0, SEEK_END);
  if (end < 0) VantrelOS::throwPOSIXError();
  return static_cast<std::uint64_t>(end);
}

}  // namespace VantrelEXT4
