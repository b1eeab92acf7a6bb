// Where a guest process's output goes, on the host.
#pragma once

#include <cstdint>
#include <span>

namespace Vantrel {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one data chunk whole; throws when it cannot.
  virtual void write(std::span<const std::uint8_t> data) = 0;
  virtual void close() = 0;
};

}  // namespace Vantrel
