// The error a piece of test code throws, for comparing it whole.
#pragma once

#include <stdexcept>

namespace ext4test {

// The `ErrorType` that `body` throws; another exception passes through, and
// none at all throws std::runtime_error.
template <class ErrorType, class Body>
ErrorType thrownBy(Body&& body) {
  try {
    body();
  } catch (const ErrorType& error) {
    return error;
  }
  throw std::runtime_error("the expected error was not thrown");
}

}  // namespace ext4test
