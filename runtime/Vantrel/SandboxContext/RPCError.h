// The failure of a guest-agent call as the gRPC framework reports it: the
// call's status code and message, kept exactly as they arrived so callers
// can tell NOT_FOUND from DEADLINE_EXCEEDED and the like.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace Vantrel::SandboxContext {

// The gRPC status codes, numbered as on the wire.
enum class StatusCode : int {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalidArgument = 3,
  deadlineExceeded = 4,
  notFound = 5,
  alreadyExists = 6,
  permissionDenied = 7,
  resourceExhausted = 8,
  failedPrecondition = 9,
  aborted = 10,
  outOfRange = 11,
  unimplemented = 12,
  internalError = 13,
  unavailable = 14,
  dataLoss = 15,
  unauthenticated = 16,
};

// The gRPC name of a code ("NOT_FOUND"); "UNKNOWN" for a number outside the list.
std::string_view statusCodeName(StatusCode code);

class RPCError : public std::exception {
 public:
  RPCError(StatusCode code, std::string message);

  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // "<CODE NAME>: <message>"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const RPCError& a, const RPCError& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  StatusCode code_;
  std::string message_;
  std::string description_;
};

}  // namespace Vantrel::SandboxContext
