// The error a piece of test code throws, for comparing it whole or reading
// its message.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

// The `ErrorType` that `body` throws; another exception passes through, and
// none at all throws std::runtime_error, which fails the test there.
template <class ErrorType, class Body>
ErrorType thrownBy(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const ErrorType& error) {
    return error;
  }
  throw std::runtime_error("the expected error was not thrown");
}

// The what() of the `ErrorType` that `body` throws, or "" when it throws
// none; another exception passes through.
template <class ErrorType = std::exception, class Body>
std::string messageThrownBy(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const ErrorType& error) {
    return error.what();
  }
  return "";
}

}  // namespace testsupport
