// Where a guest process's standard input comes from, on the host: a source
// of data chunks whose end is the end of input.
#pragma once

#include <cstdint>
#include <vector>

#include "VantrelExtras/AsyncStream.h"

namespace Vantrel {

class ReaderStream {
 public:
  virtual ~ReaderStream() = default;
  virtual VantrelExtras::AsyncStream<std::vector<std::uint8_t>> stream() = 0;
};

}  // namespace Vantrel
