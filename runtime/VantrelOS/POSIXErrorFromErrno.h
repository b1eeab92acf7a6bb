// The POSIX error value of the current errno, for callers that have just seen
// a system call fail.
#pragma once

#include <system_error>

namespace VantrelOS {

// std::system_error in the generic (POSIX) category with errno's code. When
// errno holds no error code (0 or negative) it throws std::logic_error
// "failed to convert errno to POSIXErrorCode" instead.
std::system_error posixErrorFromErrno();

}  // namespace VantrelOS
