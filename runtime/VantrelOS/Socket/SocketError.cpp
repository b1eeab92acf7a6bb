/*
 * Builds each error's text once, in the constructor, so what() can hand out a pointer without
 * allocating or throwing.
 */
#include "VantrelOS/Socket/SocketError.h"

#include <cstring>

#include "VantrelExtras/UTF8.h"

namespace VantrelOS {

std::string SocketError::errnoString(int errnoValue) {
  char buffer[256];
  // This form of strerror_r returns the text and may leave the buffer unused, so the result is
  // read from the pointer.
  const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
  const std::string result = text ? text : "";
  if (text && VantrelExtras::isValidUTF8(result)) return result;
  return "error: " + std::to_string(errnoValue);
}

SocketError::SocketError(Kind kind, std::string payload, std::int32_t errnoValue)
    : kind_(kind), payload_(std::move(payload)), errno_(errnoValue) {
  switch (kind_) {
    case Kind::invalidOperationOnSocket:
      text_ = "socket: invalid operation on socket '" + payload_ + "'";
      break;
    case Kind::withErrno:
      // For example, fromErrno("recvmsg failed", EBADF) gives "socket: error recvmsg failed (Bad
      // file descriptor)" in the C locale.
      text_ = "socket: error " + payload_;
      break;
    case Kind::closed:
      text_ = "socket: closed";
      break;
    case Kind::acceptStreamExists:
      text_ = "accept stream already exists";
      break;
    case Kind::missingBaseAddress:
      text_ = "socket: missing base address";
      break;
    case Kind::invalidFileDescriptor:
      text_ = "socket: invalid file descriptor received";
      break;
  }
}

}  // namespace VantrelOS
