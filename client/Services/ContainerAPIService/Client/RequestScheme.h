// Plain HTTP or HTTPS for the connections to a container registry.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ContainerAPIClient {

class RequestScheme {
 public:
  enum Value { http, https };

  constexpr RequestScheme(Value value) : value_(value) {}
  // Exactly "http" or "https"; VantrelError invalidArgument
  // "unsupported scheme <text>" otherwise.
  explicit RequestScheme(std::string_view text);

  // The scheme of exactly that text, else none.
  static std::optional<RequestScheme> fromRawValue(std::string_view text);

  Value value() const { return value_; }
  std::string_view rawValue() const;

  // The scheme to use for the host: this one, whatever the host and the
  // internal DNS domain. VantrelError invalidArgument for an empty host.
  RequestScheme schemeFor(std::string_view host, const std::optional<std::string>& internalDnsDomain) const;

  friend bool operator==(RequestScheme, RequestScheme) = default;

 private:
  Value value_;
};

}  // namespace ContainerAPIClient

template <>
struct std::hash<ContainerAPIClient::RequestScheme> {
  std::size_t operator()(ContainerAPIClient::RequestScheme scheme) const noexcept {
    return std::hash<std::string_view>{}(scheme.rawValue());
  }
};
