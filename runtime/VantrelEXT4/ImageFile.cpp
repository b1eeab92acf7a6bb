/*
 * Gathers adjacent small writes into one run in memory and sends it to the descriptor with
 * positioned writes. write and writeZeros advance position_, and write alone raises writtenEnd_.
 * Buffered and large writes both end in writeAt, which allocates space before writing. Buffered
 * bytes reach the file only through flush, so a caller that must see errors flushes before
 * destruction.
 */
#include "VantrelEXT4/ImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "VantrelOS/POSIXError.h"

namespace VantrelEXT4 {

namespace {

constexpr std::size_t bufferCapacity = 1 << 20;
// Writes at least this long skip the buffer.
constexpr std::size_t directWriteSize = 64 << 10;
// Forward gaps up to this long are filled with zeros in the buffer.
constexpr std::uint64_t largestFilledGap = 64 << 10;

const std::vector<std::uint8_t>& zeroChunk() {
  static const std::vector<std::uint8_t> zeros(bufferCapacity, 0);
  return zeros;
}

}  // namespace

ImageFile::ImageFile(VantrelOS::UniqueDescriptor descriptor) : descriptor_(std::move(descriptor)) {
  buffer_.reserve(bufferCapacity);
}

ImageFile::~ImageFile() {
  try {
    flush();
  } catch (...) {
  }
}

void ImageFile::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::uint64_t bufferEnd = bufferStart_ + buffer_.size();
  if (!buffer_.empty() && position_ != bufferEnd) {
    // Zeros may fill the gap only if nothing past bufferEnd was ever written; otherwise they would
    // overwrite earlier data. With 100 bytes buffered from offset 0 and position_ at 4096, 3996
    // zeros are appended.
    const bool pristineGap =
        position_ > bufferEnd && position_ - bufferEnd <= largestFilledGap && bufferEnd >= writtenEnd_;
    if (pristineGap && buffer_.size() + (position_ - bufferEnd) + bytes.size() <= bufferCapacity) {
      buffer_.resize(buffer_.size() + (position_ - bufferEnd), 0);
    } else {
      flush();
    }
  }
  // The buffer is now empty or ends exactly at position_, so appending keeps it one contiguous
  // run.
  if (bytes.size() >= directWriteSize) {
    flush();
    writeAt(position_, bytes);
  } else {
    if (buffer_.size() + bytes.size() > bufferCapacity) flush();
    if (buffer_.empty()) bufferStart_ = position_;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  position_ += bytes.size();
  writtenEnd_ = std::max(writtenEnd_, position_);
}

void ImageFile::writeZeros(std::uint64_t count) {
  // Only the part before the furthest write can hold anything but zeros.
  const std::uint64_t end = position_ + count;
  // With writtenEnd_ at 3 MiB, position_ at 2.5 MiB and a count of 1 MiB, half a MiB is written
  // and the rest only skipped.
  while (position_ < std::min(end, writtenEnd_)) {
    const auto piece = std::min<std::uint64_t>(std::min(end, writtenEnd_) - position_, zeroChunk().size());
    write(std::span(zeroChunk().data(), piece));
  }
  position_ = end;
}

void ImageFile::extend(std::uint64_t size) {
  if (size == 0) return;
  flush();
  static const std::uint8_t zero = 0;
  writeAt(size - 1, std::span(&zero, 1));
}

void ImageFile::flush() {
  if (buffer_.empty()) return;
  writeAt(bufferStart_, buffer_);
  // Cleared only after writeAt returns, so a failed write keeps its bytes buffered.
  buffer_.clear();
}

void ImageFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  reserve(offset, bytes.size());
  while (!bytes.empty()) {
    const ssize_t written =
        ::pwrite(descriptor_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      VantrelOS::throwPOSIXError();
    }
    // pwrite may take fewer bytes than asked; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

void ImageFile::reserve(std::uint64_t offset, std::size_t length) const {
  // With the size kept, allocation alone does not lengthen the file; pwrite does.
  if (::fallocate(descriptor_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
    return;
  // A filesystem (or a device) that allocates no space ahead gets plain writes.
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV) return;
  VantrelOS::throwPOSIXError();
}

}  // namespace VantrelEXT4
