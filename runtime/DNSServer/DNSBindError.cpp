/*
 * Builds the codec's errors and the text that goes with each one. A named factory wraps its
 * arguments in one alternative of the Case variant, and the private constructor then composes the
 * text once, so later reads of it need no formatting.
 */
#include "DNSServer/DNSBindError.h"

namespace DNSServer {

namespace {

// Visitor with one overload for each alternative of Case; std::visit does not compile when an
// alternative has no matching overload, so a new case needs its text here.
struct Describe {
  std::string operator()(const DNSBindError::MarshalFailure& c) const {
    return "failed to marshal " + c.type + "." + c.field;
  }
  std::string operator()(const DNSBindError::UnmarshalFailure& c) const {
    return "failed to unmarshal " + c.type + "." + c.field;
  }
  std::string operator()(const DNSBindError::UnsupportedValue& c) const {
    return "unsupported value for " + c.type + "." + c.field;
  }
  std::string operator()(const DNSBindError::InvalidName& c) const { return "invalid DNS name: " + c.reason; }
  std::string operator()(const DNSBindError::UnexpectedOffset& c) const {
    return "unexpected offset serializing " + c.type + ": expected " + std::to_string(c.expected) + ", got " +
           std::to_string(c.actual);
  }
};

}  // namespace

// The visit reads the member value_, because the parameter has been moved from by then.
DNSBindError::DNSBindError(Case value) : value_(std::move(value)), description_(std::visit(Describe{}, value_)) {}

DNSBindError DNSBindError::marshalFailure(std::string type, std::string field) {
  return DNSBindError(MarshalFailure{std::move(type), std::move(field)});
}
DNSBindError DNSBindError::unmarshalFailure(std::string type, std::string field) {
  return DNSBindError(UnmarshalFailure{std::move(type), std::move(field)});
}
DNSBindError DNSBindError::unsupportedValue(std::string type, std::string field) {
  return DNSBindError(UnsupportedValue{std::move(type), std::move(field)});
}
DNSBindError DNSBindError::invalidName(std::string reason) { return DNSBindError(InvalidName{std::move(reason)}); }
DNSBindError DNSBindError::unexpectedOffset(std::string type, std::size_t expected, std::size_t actual) {
  return DNSBindError(UnexpectedOffset{std::move(type), expected, actual});
}

}  // namespace DNSServer
