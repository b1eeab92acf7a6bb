// Operating-system failures are reported as the POSIX error value of errno:
// a std::system_error in the generic (POSIX) category, with no further text.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace VantrelOS {

inline std::system_error POSIXError(int code) {
  return std::system_error(code, std::generic_category());
}

// The POSIX error value of the current errno, for callers that have just seen
// a system call fail. When errno holds no error code (0 or negative) it throws
// std::logic_error "failed to convert errno to POSIXErrorCode" instead.
inline std::system_error posixErrorFromErrno() {
  const int code = errno;
  if (code <= 0) throw std::logic_error("failed to convert errno to POSIXErrorCode");
  return POSIXError(code);
}

[[noreturn]] inline void throwPOSIXError(int code = errno) {
  throw POSIXError(code);
}

// True when the error is the POSIX error of the given code.
inline bool isPOSIXError(const std::system_error& error, int code) {
  return error.code() == std::error_code(code, std::generic_category());
}

}  // namespace VantrelOS
