/*
 * Builds an error's full description once, when the error is made, from a fixed phrase for its
 * case and the caller's text.
 */
#include "DNSServer/Handlers/DNSResolverError.h"

namespace DNSServer {

namespace {

// Each phrase ends in a space, since the text is appended directly. The switch has no default, so
// compilers can warn when a new case lacks a phrase.
const char* prefix(DNSResolverError::Case kind) {
  switch (kind) {
    case DNSResolverError::Case::serverError:
      return "server error: ";
    case DNSResolverError::Case::invalidHandlerSpec:
      return "invalid handler spec: ";
    case DNSResolverError::Case::unsupportedHandlerType:
      return "unsupported handler type specified: ";
    case DNSResolverError::Case::invalidIP:
      return "invalid IP specified: ";
    case DNSResolverError::Case::invalidHandlerOption:
      return "invalid handler option specified: ";
    case DNSResolverError::Case::handlerConfigError:
      return "error configuring handler: ";
  }
  return "";
}

}  // namespace

// The description reads text_, not the parameter, which has been moved from by then:
// invalidIP("abc") gives "invalid IP specified: abc".
DNSResolverError::DNSResolverError(Case kind, std::string text)
    : case_(kind), text_(std::move(text)), description_(prefix(kind) + text_) {}

}  // namespace DNSServer
