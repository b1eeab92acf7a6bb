/*
 * Turns a status code into its gRPC name and builds the full error text once, at construction, so
 * that what() can return a pointer into stored text.
 */
#include "Vantrel/SandboxContext/RPCError.h"

#include <array>

namespace Vantrel::SandboxContext {

std::string_view statusCodeName(StatusCode code) {
  static constexpr std::array<std::string_view, 17> names = {
      "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED",
  };
  const auto index = static_cast<int>(code);
  // Valid indexes are 0 to 16, so 16 gives UNAUTHENTICATED while 17 or -1 gives UNKNOWN.
  if (index < 0 || index >= static_cast<int>(names.size())) return "UNKNOWN";
  return names[static_cast<std::size_t>(index)];
}

RPCError::RPCError(StatusCode code, std::string message)
    : code_(code),
      message_(std::move(message)),
      description_(std::string(statusCodeName(code_)) + ": " + message_) {}

}  // namespace Vantrel::SandboxContext
