/*
 * Turns the errno of a failed system call into an error object, returned for throwing.
 */
#include "VantrelOS/POSIXErrorFromErrno.h"

#include <cerrno>
#include <stdexcept>

namespace VantrelOS {

std::system_error posixErrorFromErrno() {
  // Copied first, as later calls may overwrite errno.
  const int code = errno;
  if (code <= 0) throw std::logic_error("failed to convert errno to POSIXErrorCode");
  return std::system_error(code, std::generic_category());
}

}  // namespace VantrelOS
