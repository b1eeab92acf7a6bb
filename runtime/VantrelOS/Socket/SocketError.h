// The errors of the socket layer, with the texts users see.
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

namespace VantrelOS {

class SocketError : public std::exception {
 public:
  enum class Kind {
    invalidOperationOnSocket,
    withErrno,
    closed,
    acceptStreamExists,
    missingBaseAddress,
    invalidFileDescriptor
  };

  static SocketError invalidOperationOnSocket(std::string operation) {
    return SocketError(Kind::invalidOperationOnSocket, std::move(operation), 0);
  }
  static SocketError withErrno(std::string message, std::int32_t errnoValue) {
    return SocketError(Kind::withErrno, std::move(message), errnoValue);
  }
  // withErrno whose message ends in errnoSuffix of the number, errno by default.
  static SocketError fromErrno(const std::string& message, int errnoValue = errno) {
    return withErrno(message + errnoSuffix(errnoValue), errnoValue);
  }
  static SocketError closed() { return SocketError(Kind::closed, {}, 0); }
  static SocketError acceptStreamExists() { return SocketError(Kind::acceptStreamExists, {}, 0); }
  static SocketError missingBaseAddress() { return SocketError(Kind::missingBaseAddress, {}, 0); }
  static SocketError invalidFileDescriptor() { return SocketError(Kind::invalidFileDescriptor, {}, 0); }

  Kind kind() const { return kind_; }
  // The operation name or the message; empty for the other kinds.
  const std::string& payload() const { return payload_; }
  std::int32_t errnoValue() const { return errno_; }

  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const SocketError& a, const SocketError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.errno_ == b.errno_;
  }

  // strerror(3) of the number; "error: <n>" when it has no valid text.
  static std::string errnoString(int errnoValue);
  // " (" + errnoString + ")"
  static std::string errnoSuffix(int errnoValue) { return " (" + errnoString(errnoValue) + ")"; }

 private:
  SocketError(Kind kind, std::string payload, std::int32_t errnoValue);

  Kind kind_;
  std::string payload_;
  std::int32_t errno_;
  std::string text_;
};

}  // namespace VantrelOS
