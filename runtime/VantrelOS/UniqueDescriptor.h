// The one owner of an open descriptor: it is closed when the owner goes away
// or is given another. Close failures are of no interest to an owner (Linux
// frees the descriptor in every case); code that must report them closes
// explicitly, after release().
#pragma once

#include <unistd.h>

#include <utility>

namespace VantrelOS {

class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  // Takes `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueDescriptor(int fd) noexcept : fd_(fd) {}
  ~UniqueDescriptor() { reset(); }

  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.release()) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

  // The descriptor, or -1 when nothing is owned.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is owned and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace VantrelOS
