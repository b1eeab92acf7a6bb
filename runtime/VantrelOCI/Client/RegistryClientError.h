// What a registry (or its authorization server) answered that an operation
// cannot use, and the JSON error body a registry sends with a refusal.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

class HttpResponse;

// A response status: its code and reason phrase.
struct HttpStatus {
  int code = 0;
  std::string reasonPhrase;

  // The status as it came, with the registry's standard phrase for the
  // sixty well-known codes in place of the phrase that was sent.
  static HttpStatus of(int code, const std::string& sentPhrase);
  static HttpStatus of(const HttpResponse& response);

  // "404 Not Found"
  std::string description() const;
};

class RegistryClientError : public std::exception {
 public:
  enum class Case { invalidStatus, insecureCredentialExchange };

  static RegistryClientError invalidStatus(std::string url, HttpStatus status,
                                           std::optional<std::string> reason);
  static RegistryClientError insecureCredentialExchange(std::string message);

  Case value() const { return case_; }
  const std::string& url() const { return url_; }
  const HttpStatus& status() const { return status_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::string& message() const { return message_; }

  // "HTTP request to <url> failed with response: <status>. Reason: <reason>"
  // or "refusing insecure credential exchange: <message>".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  RegistryClientError(Case value, std::string url, HttpStatus status, std::optional<std::string> reason,
                      std::string message);
  Case case_;
  std::string url_;
  HttpStatus status_;
  std::optional<std::string> reason_;
  std::string message_;
  std::string description_;
};

struct RegistryErrorResponse {
  struct RemoteError {
    std::string code;
    std::string message;
    std::optional<std::string> detail;

    friend bool operator==(const RemoteError&, const RemoteError&) = default;
  };

  std::vector<RemoteError> errors;

  // The largest error body that is read.
  static const std::uint64_t maxBodySize;

  // Reads the rest of the response's body as an error body; none when it is
  // declared or found larger than 1 MiB, cannot be read, or is no error body.
  static std::optional<RegistryErrorResponse> fromResponseBody(HttpResponse& response);
  static std::optional<RegistryErrorResponse> fromBytes(const std::vector<std::uint8_t>& bytes);

  // Compact JSON with escaped slashes; "{}" should writing fail.
  std::string jsonString() const;

  friend bool operator==(const RegistryErrorResponse&, const RegistryErrorResponse&) = default;
};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::RegistryErrorResponse::RemoteError>
    : JSONCoding::RecordCoding<VantrelOCI::RegistryErrorResponse::RemoteError> {
  using R = VantrelOCI::RegistryErrorResponse::RemoteError;
  static constexpr auto fields() {
    return std::tuple{field("code", &R::code), field("message", &R::message), field("detail", &R::detail)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::RegistryErrorResponse::RemoteError>;

template <>
struct JSONCoding::Coding<VantrelOCI::RegistryErrorResponse>
    : JSONCoding::RecordCoding<VantrelOCI::RegistryErrorResponse> {
  using R = VantrelOCI::RegistryErrorResponse;
  static constexpr auto fields() { return std::tuple{field("errors", &R::errors)}; }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::RegistryErrorResponse>;
