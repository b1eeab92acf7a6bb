/*
 * Moves bytes through a descriptor in loops that carry on after partial transfers and
 * interruptions. The running count is both the offset for the next system call and the number
 * returned, so a caller that gets again can resume after that many bytes. An empty buffer gives
 * success with 0 and makes no system call.
 */
#include "Services/ContainerAPIService/Client/OSFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "VantrelOS/NoSignalWrite.h"
#include "VantrelOS/POSIXError.h"

namespace ContainerAPIClient {

std::pair<OSFile::IOAction, std::size_t> OSFile::read(std::span<std::uint8_t> buffer) const {
  std::size_t count = 0;
  while (count < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + count, buffer.size() - count);
    if (n > 0) {
      count += static_cast<std::size_t>(n);
      continue;
    }
    // With a 10-byte buffer, reads of 4 and then 0 bytes give eof with count 4, so the caller has
    // to use the bytes before acting on the outcome.
    if (n == 0) return {IOAction::eof(), count};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EIO) return {IOAction::again(), count};
    return {IOAction::error(errno), count};
  }
  return {IOAction::success(), count};
}

std::pair<OSFile::IOAction, std::size_t> OSFile::write(std::span<const std::uint8_t> bytes) const {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const ssize_t n = VantrelOS::writeWithoutSignal(fd, bytes.data() + count, bytes.size() - count);
    if (n > 0) {
      count += static_cast<std::size_t>(n);
      continue;
    }
    // A write that returns 0 sets no errno, and retrying it could loop forever, so it ends as an
    // error with the value 0.
    if (n == 0) return {IOAction::error(0), count};
    if (errno == EINTR) continue;
    if (errno == EPIPE) return {IOAction::brokenPipe(), count};
    if (errno == EAGAIN) return {IOAction::again(), count};
    return {IOAction::error(errno), count};
  }
  return {IOAction::success(), count};
}

std::int32_t OSFile::flags() const {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) VantrelOS::throwPOSIXError();
  return flags;
}

void OSFile::setFlags(std::int32_t flags) const {
  if (::fcntl(fd, F_SETFL, flags) < 0) VantrelOS::throwPOSIXError();
}

void OSFile::makeNonBlocking() const {
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
  setFlags(flags() | O_NONBLOCK);
}

}  // namespace ContainerAPIClient
