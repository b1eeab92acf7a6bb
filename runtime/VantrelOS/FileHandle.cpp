/*
 * Implements a descriptor handle whose copies share one State through a shared_ptr, so closing one
 * copy closes it for the others too. The mutex in State guards the fd field; write and read copy
 * the number under it and make their system calls unlocked. Failed calls surface as POSIX errors,
 * except that an interrupted write or read is repeated.
 */
#include "VantrelOS/FileHandle.h"

#include <unistd.h>

#include <mutex>

#include "VantrelOS/NoSignalWrite.h"
#include "VantrelOS/POSIXError.h"

namespace VantrelOS {

struct FileHandle::State {
  State(int fd, bool closeOnDealloc) : fd(fd), closeOnDealloc(closeOnDealloc) {}
  ~State() {
    // After close() fd is -1, so the last copy going away does not close the same number again.
    if (closeOnDealloc && fd >= 0) ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;
  int fd;
  bool closeOnDealloc;
};

FileHandle::FileHandle(int fileDescriptor, bool closeOnDealloc)
    : state_(std::make_shared<State>(fileDescriptor, closeOnDealloc)) {}

int FileHandle::fileDescriptor() const {
  std::lock_guard lock(state_->mutex);
  return state_->fd;
}

void FileHandle::write(std::span<const std::uint8_t> bytes) const {
  const int fd = fileDescriptor();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With 10 bytes and a call that takes 4, the next pass starts at offset 4 with 6 left.
    const ssize_t n = writeWithoutSignal(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwPOSIXError();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> FileHandle::read(std::size_t count) const {
  const int fd = fileDescriptor();
  std::vector<std::uint8_t> buffer(count);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throwPOSIXError();
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void FileHandle::close() const {
  std::lock_guard lock(state_->mutex);
  if (state_->fd < 0) throwPOSIXError(EBADF);
  const int fd = state_->fd;
  state_->fd = -1;
  // The descriptor is released even when close reports an error (Linux
  // frees it in every case), so it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) throwPOSIXError();
}

}  // namespace VantrelOS
