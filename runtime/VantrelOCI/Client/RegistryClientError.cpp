/*
 * Builds the statuses and errors of failed registry requests, and reads and writes the JSON error
 * body of a refusal. HttpStatus::of picks the phrase, a factory hands the status to the private
 * constructor, and that composes the full description once, so that what() can return a pointer
 * that lasts as long as the error. Reading an error body is best effort: a failure there gives
 * none and does not replace the error about to be reported.
 */
#include "VantrelOCI/Client/RegistryClientError.h"

#include <map>
#include <string_view>

#include "VantrelExtras/ByteUnits.h"
#include "VantrelOCI/Client/HttpClient.h"
#include "VantrelOCI/JSONDocument.h"

namespace VantrelOCI {

namespace {

// Built on the first call and shared from then on; C++ makes that first initialisation
// thread-safe. The views point at string literals, so they stay valid for the whole run.
const std::map<int, std::string_view>& standardPhrases() {
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  return phrases;
}

}  // namespace

// The table wins over what the server sent: 404 with "Nope" becomes "Not Found", while 599 with
// "Odd" keeps "Odd", as 599 is not listed.
HttpStatus HttpStatus::of(int code, const std::string& sentPhrase) {
  const auto& phrases = standardPhrases();
  const auto it = phrases.find(code);
  return HttpStatus{code, it != phrases.end() ? std::string(it->second) : sentPhrase};
}

HttpStatus HttpStatus::of(const HttpResponse& response) {
  return of(response.statusCode(), response.reasonPhrase());
}

std::string HttpStatus::description() const {
  return std::to_string(code) + " " + reasonPhrase;
}

RegistryClientError::RegistryClientError(Case value, std::string url, HttpStatus status,
                                         std::optional<std::string> reason, std::string message)
    : case_(value),
      url_(std::move(url)),
      status_(std::move(status)),
      reason_(std::move(reason)),
      message_(std::move(message)) {
  // The texts are composed from the members because the parameters have already been moved from. A
  // new Case needs its own branch here, or it gets the HTTP request wording.
  if (case_ == Case::insecureCredentialExchange) {
    description_ = "refusing insecure credential exchange: " + message_;
  } else {
    // A missing reason reads "Unknown", but a reason that is present and empty stays empty.
    description_ = "HTTP request to " + url_ + " failed with response: " + status_.description() +
                   ". Reason: " + reason_.value_or("Unknown");
  }
}

RegistryClientError RegistryClientError::invalidStatus(std::string url, HttpStatus status,
                                                       std::optional<std::string> reason) {
  return RegistryClientError(Case::invalidStatus, std::move(url), std::move(status), std::move(reason), {});
}

// The URL is empty and the status code 0 for this case, so check value() before using url() or
// status().
RegistryClientError RegistryClientError::insecureCredentialExchange(std::string message) {
  return RegistryClientError(Case::insecureCredentialExchange, {}, {}, std::nullopt, std::move(message));
}

const std::uint64_t RegistryErrorResponse::maxBodySize = VantrelExtras::mib(1);

// Consumes the response's body, so it can serve a response only once. Whatever collect throws
// becomes none, which leaves the caller free to report the status alone.
std::optional<RegistryErrorResponse> RegistryErrorResponse::fromResponseBody(HttpResponse& response) {
  std::vector<std::uint8_t> body;
  try {
    body = response.collect(maxBodySize);
  } catch (...) {
    return std::nullopt;
  }
  return fromBytes(body);
}

std::optional<RegistryErrorResponse> RegistryErrorResponse::fromBytes(
    const std::vector<std::uint8_t>& bytes) {
  // Error bodies need not be JSON, a proxy's HTML page for example, so a decoding failure is an
  // expected outcome and not an error.
  try {
    return decodeJSONDocument<RegistryErrorResponse>(bytes);
  } catch (...) {
    return std::nullopt;
  }
}

std::string RegistryErrorResponse::jsonString() const {
  try {
    // The members written are those in the fields() list of the Coding specialisation; a new
    // member of the struct has to be added there too.
    return JSONCoding::write(JSONCoding::toJson(*this), JSONCoding::WriteStyle{false, false, true});
  } catch (...) {
    return "{}";
  }
}

}  // namespace VantrelOCI

// The JSON coding of the records, compiled once here for every file that uses it.
template struct JSONCoding::RecordCoding<VantrelOCI::RegistryErrorResponse::RemoteError>;
// Each of these definitions matches an extern template declaration in the header. Without it,
// other files that use the coding may fail to link.
template struct JSONCoding::RecordCoding<VantrelOCI::RegistryErrorResponse>;
