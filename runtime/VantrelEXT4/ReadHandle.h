// The image file as the reader sees it: one read-only descriptor and one
// position. Reads go through pread at the position, so nothing else that
// holds the descriptor can move it.
#pragma once

#include <cstdint>
#include <span>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelEXT4 {

class ReadHandle {
 public:
  explicit ReadHandle(VantrelOS::UniqueDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

  std::uint64_t position() const { return position_; }
  // An offset past the end is allowed (reads there give nothing); one that
  // no file can reach throws the POSIX error EINVAL.
  void seek(std::uint64_t offset);
  // Fills `buffer` from the position and moves the position past what was
  // read; fewer bytes only at the end of the file. Failures throw the POSIX
  // error unchanged.
  std::size_t read(std::span<std::uint8_t> buffer);
  // The file's length (a block device's too).
  std::uint64_t size() const;

 private:
  VantrelOS::UniqueDescriptor descriptor_;
  std::uint64_t position_ = 0;
};

}  // namespace VantrelEXT4
