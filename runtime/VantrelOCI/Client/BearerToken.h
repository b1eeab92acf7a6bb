// The pieces of the Bearer token exchange: a registry's WWW-Authenticate
// challenges, the request sent to the authorization server and its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

struct AuthenticateChallenge {
  std::string type;  // the scheme as written, case kept
  std::optional<std::string> realm;
  std::optional<std::string> service;
  std::optional<std::string> scope;
  std::optional<std::string> error;

  friend bool operator==(const AuthenticateChallenge&, const AuthenticateChallenge&) = default;
};

struct TokenRequest {
  std::string realm;
  std::string service;
  bool offlineToken = false;
  std::string clientId;
  std::optional<std::string> scope;

  friend bool operator==(const TokenRequest&, const TokenRequest&) = default;
};

struct TokenResponse {
  std::optional<std::string> token;
  std::optional<std::string> accessToken;
  std::optional<std::uint64_t> expiresIn;
  std::optional<std::string> issuedAt;
  std::optional<std::string> refreshToken;
  // The scope the token was asked for; set after reading, never in JSON.
  std::optional<std::string> scope;

  // True while the token is younger than its lifetime (an issue time with
  // fractional seconds is required) and was asked for exactly this scope.
  bool isValid(const std::optional<std::string>& scope) const;
  bool isValid(const std::optional<std::string>& scope, std::chrono::system_clock::time_point now) const;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// An RFC 3339 date-time with a fraction of a second and a zone ("Z" or
// "+hh:mm"); none for any other text.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTimeWithFractionalSeconds(
    const std::string& text);
// The same without a fraction of a second ("2024-01-02T03:04:05Z").
std::optional<std::chrono::system_clock::time_point> parseInternetDateTimeWithoutFractionalSeconds(
    const std::string& text);

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::TokenResponse> : JSONCoding::RecordCoding<VantrelOCI::TokenResponse> {
  using T = VantrelOCI::TokenResponse;
  static constexpr auto fields() {
    return std::tuple{field("token", &T::token), field("access_token", &T::accessToken),
                      field("expires_in", &T::expiresIn), field("issued_at", &T::issuedAt),
                      field("refresh_token", &T::refreshToken)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::TokenResponse>;
