// The one error of the monitor client. Callers tell failures apart by case
// and payload; the payloads hold what came, undecoded and unshortened.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace CloudHypervisor {

struct HTTPStatus {
  int code = 0;
  std::string reasonPhrase;

  friend bool operator==(const HTTPStatus&, const HTTPStatus&) = default;
};

class Error : public std::exception {
 public:
  // The exchange itself failed: no connection, a broken one, the deadline,
  // an answer body over the bound, or a request after shutdown.
  struct Transport {
    std::exception_ptr error;
  };
  // The answer came with a status outside 200 to 299.
  struct Http {
    HTTPStatus status;
    std::vector<std::uint8_t> body;
  };
  // A successful answer whose body is not the expected record.
  struct Decoding {
    std::exception_ptr error;
    std::vector<std::uint8_t> body;
  };
  // No request address can be made from the socket path, or the socket
  // location is not a file URL.
  struct InvalidSocketPath {
    std::string path;
  };
  using Payload = std::variant<Transport, Http, Decoding, InvalidSocketPath>;

  explicit Error(Payload payload);

  const Payload& payload() const noexcept { return payload_; }
  // The payload of that case, or null for another case.
  template <class Case>
  const Case* as() const noexcept {
    return std::get_if<Case>(&payload_);
  }

  // "transport error: ...", "HTTP status 404 Not Found", "decoding error:
  // ...", "invalid socket path: ..."; bodies are left out of the text.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Payload payload_;
  std::string description_;
};

}  // namespace CloudHypervisor
