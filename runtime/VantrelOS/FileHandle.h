// A handle over an open descriptor. Copies share the descriptor. When made
// with closeOnDealloc false (the way every descriptor a caller hands to
// VantrelOS is wrapped) the descriptor stays open when the last copy goes
// away; only close() closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace VantrelOS {

class FileHandle {
 public:
  FileHandle(int fileDescriptor, bool closeOnDealloc);

  // The descriptor, or -1 once closed.
  int fileDescriptor() const;

  // Writes every byte, retrying short writes and EINTR; throws the POSIX error.
  void write(std::span<const std::uint8_t> bytes) const;
  // Reads at most `count` bytes; an empty result is the end of input.
  std::vector<std::uint8_t> read(std::size_t count) const;
  // Closes the descriptor; throws the POSIX error (EBADF when already closed).
  void close() const;

  friend bool operator==(const FileHandle& a, const FileHandle& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace VantrelOS
