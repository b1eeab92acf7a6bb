#include "VantrelOS/Socket/SocketError.h"

#include <cstring>

namespace VantrelOS {

namespace {

bool isValidUTF8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80           ? 1
                               : (byte >> 5) == 0x6  ? 2
                               : (byte >> 4) == 0xE  ? 3
                               : (byte >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string SocketError::errnoString(int errnoValue) {
  char buffer[256];
  const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
  const std::string result = text ? text : "";
  if (text && isValidUTF8(result)) return result;
  return "error: " + std::to_string(errnoValue);
}

SocketError::SocketError(Kind kind, std::string payload, std::int32_t errnoValue)
    : kind_(kind), payload_(std::move(payload)), errno_(errnoValue) {
  switch (kind_) {
    case Kind::invalidOperationOnSocket:
      text_ = "socket: invalid operation on socket '" + payload_ + "'";
      break;
    case Kind::withErrno:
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
