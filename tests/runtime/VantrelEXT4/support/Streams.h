// Byte sources for the formatter: a host file, bytes in memory, and a
// generated pattern of any length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "VantrelArchive/ReadableStream.h"

namespace ext4test {

class FileStream : public VantrelArchive::ReadableStream {
 public:
  explicit FileStream(const std::filesystem::path& path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;

 private:
  int fd_;
};

class BytesStream : public VantrelArchive::ReadableStream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

// `size` bytes where byte i is patternByte(i).
class PatternStream : public VantrelArchive::ReadableStream {
 public:
  explicit PatternStream(std::uint64_t size) : size_(size) {}
  static std::uint8_t patternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 7 + offset / 4093) & 0xFF);
  }
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;

 private:
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

}  // namespace ext4test
