// Reads a file as a sequence of chunks of at most `chunkSize` bytes through
// one buffer allocated once. A chunk shorter than `chunkSize` is the last:
// the reader does not read again after a short read. Not synchronised; one
// thread drains a reader.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerBuild {

class BufferedCopyReader {
 public:
  class Error : public std::exception {
   public:
    enum class Code { fileReadNoSuchFile, fileReadUnknown, fileReadUnsupportedScheme };
    Error(Code code, std::string description) : code_(code), description_(std::move(description)) {}
    Code code() const { return code_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Code code_;
    std::string description_;
  };

  // Error fileReadNoSuchFile when no file can be named by the path. A file
  // that cannot be opened shows up as the read error of the first
  // nextChunk().
  BufferedCopyReader(const std::filesystem::path& path, std::size_t chunkSize);
  BufferedCopyReader(const BufferedCopyReader&) = delete;
  BufferedCopyReader& operator=(const BufferedCopyReader&) = delete;

  // The next chunk; none at the end, after a short read and after close().
  // A read error throws (the reader may be asked again).
  std::optional<std::vector<std::uint8_t>> nextChunk();
  bool hasFinished() const { return isFinished_; }
  void close();

  // Closes the file, then fails: the reader cannot rewind.
  void reset();
  std::uint64_t currentOffset() const;
  void seek(std::uint64_t offset);

 private:
  VantrelOS::UniqueDescriptor fd_;
  int openError_ = 0;
  std::size_t chunkSize_;
  bool isFinished_ = false;
  std::vector<std::uint8_t> reusableBuffer_;
};

}  // namespace ContainerBuild
