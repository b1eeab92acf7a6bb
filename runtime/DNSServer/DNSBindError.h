// The error of the DNS message codec: what could not be written or read.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <variant>

namespace DNSServer {

// Carries one failure of the codec as a variant, for code that tells the cases apart, together
// with a ready text for people. Objects come from the static factories, since the constructor is
// private. The text is made from the variant during construction, and what() hands out a pointer
// into it, so that pointer must not outlive the error object.
class DNSBindError : public std::exception {
 public:
  struct MarshalFailure {
    std::string type;
    std::string field;
  };
  struct UnmarshalFailure {
    std::string type;
    std::string field;
  };
  struct UnsupportedValue {
    std::string type;
    std::string field;
  };
  struct InvalidName {
    std::string reason;
  };
  struct UnexpectedOffset {
    std::string type;
    std::size_t expected;
    std::size_t actual;
  };
  using Case = std::variant<MarshalFailure, UnmarshalFailure, UnsupportedValue, InvalidName, UnexpectedOffset>;

  static DNSBindError marshalFailure(std::string type, std::string field);
  static DNSBindError unmarshalFailure(std::string type, std::string field);
  static DNSBindError unsupportedValue(std::string type, std::string field);
  static DNSBindError invalidName(std::string reason);
  static DNSBindError unexpectedOffset(std::string type, std::size_t expected, std::size_t actual);

  const Case& value() const { return value_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit DNSBindError(Case value);
  // Must stay declared before description_: members are initialised in this order, and the text is
  // computed from this one.
  Case value_;
  std::string description_;
};

}  // namespace DNSServer
