// The credentials a registry client holds. `token()` gives the value of an
// "Authorization" header, scheme included.
#pragma once

#include <exception>
#include <string>

namespace VantrelOCI {

class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual std::string token() const = 0;
};

// A user name and a password (or access token), sent as HTTP Basic
// credentials. The password stays in memory and is never logged.
class BasicAuthentication : public Authentication {
 public:
  class Error : public std::exception {
   public:
    enum class Case { invalidCredentials };
    static Error invalidCredentials() { return Error(); }
    Case value() const { return Case::invalidCredentials; }
    const char* what() const noexcept override { return "invalidCredentials"; }
    friend bool operator==(const Error&, const Error&) { return true; }
  };

  BasicAuthentication(std::string username, std::string password)
      : username(std::move(username)), password(std::move(password)) {}

  // "Basic " + Base64(username + ":" + password); invalidCredentials when the
  // text is not valid UTF-8.
  std::string token() const override;

  std::string username;
  std::string password;
};

// Standard Base64 with "=" padding, in one line.
std::string base64Encode(const std::string& bytes);

}  // namespace VantrelOCI
