// The image file as the formatter writes it: one position that only the
// formatter moves, small writes gathered in a buffer and sent with pwrite, and
// holes wherever nothing was written. The file is empty when this takes it
// over, so every byte past the furthest write reads as zero: zeros asked for
// there are skipped, and a short forward gap after buffered bytes is filled
// with zeros in the buffer instead of costing a write of its own.
//
// Each write's space is allocated before it is written: an image's few blocks
// lie scattered over its whole size, and left to delayed allocation, several
// such images written back at once have failed with ENOSPC on a disk with
// plenty free, losing the data that was to be written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelEXT4 {

class ImageFile {
 public:
  explicit ImageFile(VantrelOS::UniqueDescriptor descriptor);
  // Sends what is still buffered; failures are not reported here.
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  std::uint64_t position() const { return position_; }
  void seek(std::uint64_t offset) { position_ = offset; }

  // Write at the position and move it past the bytes; failures throw the
  // POSIX error unchanged.
  void write(std::span<const std::uint8_t> bytes);
  void writeZeros(std::uint64_t count);
  // Makes the file at least `size` bytes long with a zero byte at its end,
  // leaving the position where it was.
  void extend(std::uint64_t size);
  void flush();

 private:
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  // Allocates the bytes' space in the file; throws the POSIX error of a
  // filesystem that has none left.
  void reserve(std::uint64_t offset, std::size_t length) const;

  VantrelOS::UniqueDescriptor descriptor_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t bufferStart_ = 0;
  // Everything from here on has never been written and reads as zero.
  std::uint64_t writtenEnd_ = 0;
};

}  // namespace VantrelEXT4
