/*
 * Converts between scheme text and a two-value enum. The throwing constructor relies on
 * fromRawValue, so both accept the same case-sensitive spellings: "HTTPS" gives none from one and
 * an exception from the other.
 */
#include "Services/ContainerAPIService/Client/RequestScheme.h"

#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

// The initial http never survives: the parsed value replaces it or the constructor throws.
RequestScheme::RequestScheme(std::string_view text) : value_(http) {
  auto scheme = fromRawValue(text);
  if (!scheme)
    throw VantrelError(VantrelError::Code::invalidArgument, "unsupported scheme " + std::string(text));
  value_ = scheme->value_;
}

std::optional<RequestScheme> RequestScheme::fromRawValue(std::string_view text) {
  if (text == "http") return RequestScheme(http);
  if (text == "https") return RequestScheme(https);
  return std::nullopt;
}

std::string_view RequestScheme::rawValue() const {
  return value_ == http ? "http" : "https";
}

RequestScheme RequestScheme::schemeFor(std::string_view host, const std::optional<std::string>&) const {
  if (host.empty()) throw VantrelError(VantrelError::Code::invalidArgument, "host cannot be empty");
  return *this;
}

}  // namespace ContainerAPIClient
