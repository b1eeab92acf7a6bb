/*
 * Composes the error's text once, at construction, by visiting the payload; later reads return the
 * stored string.
 */
#include "CloudHypervisor/Error.h"

namespace CloudHypervisor {

namespace {

std::string describe(const std::exception_ptr& error) {
  // Must come first: rethrowing a null pointer is undefined.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

struct Describer {
  std::string operator()(const Error::Transport& c) const { return "transport error: " + describe(c.error); }
  std::string operator()(const Error::Http& c) const {
    std::string text = "HTTP status " + std::to_string(c.status.code);
    // Without a reason phrase the text ends at the number, "HTTP status 404", with no trailing
    // space.
    if (!c.status.reasonPhrase.empty()) text += " " + c.status.reasonPhrase;
    return text;
  }
  std::string operator()(const Error::Decoding& c) const { return "decoding error: " + describe(c.error); }
  std::string operator()(const Error::InvalidSocketPath& c) const { return "invalid socket path: " + c.path; }
};

}  // namespace

// The payload is declared before the description, so it is already in place when visited.
Error::Error(Payload payload)
    : payload_(std::move(payload)), description_(std::visit(Describer{}, payload_)) {}

}  // namespace CloudHypervisor
