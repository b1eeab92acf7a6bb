// A byte source read into a caller's buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace VantrelArchive {

class ReadableStream {
 public:
  virtual ~ReadableStream() = default;
  // The number of bytes placed in `buffer`, 0 at the end of the data, -1 on failure.
  virtual ssize_t read(std::uint8_t* buffer, std::size_t maxLength) = 0;
};

}  // namespace VantrelArchive
