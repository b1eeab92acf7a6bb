// The error a cancelled operation ends with (a time-out reports expiry by it).
#pragma once

#include <exception>

namespace VantrelExtras {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace VantrelExtras
