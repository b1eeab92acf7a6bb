// Registry logins kept in the keychain under one security domain, keyed by
// registry host, and the terminal prompts that ask a user for them.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOS/Keychain/KeychainQuery.h"

namespace VantrelOCI {

class KeychainHelper {
 public:
  class Error : public std::exception {
   public:
    enum class Case { queryError, keyNotFound, invalidInput };

    static Error queryError(std::string message) { return Error(Case::queryError, std::move(message)); }
    static Error keyNotFound() { return Error(Case::keyNotFound, {}); }
    static Error invalidInput() { return Error(Case::invalidInput, {}); }

    Case value() const { return case_; }
    const std::string& message() const { return message_; }
    // The case name, with the message for queryError.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const Error& a, const Error& b) {
      return a.case_ == b.case_ && a.message_ == b.message_;
    }

   private:
    Error(Case value, std::string message);
    Case case_;
    std::string message_;
    std::string description_;
  };

  KeychainHelper(std::string securityDomain, std::optional<std::string> accessGroup)
      : securityDomain(std::move(securityDomain)), accessGroup(std::move(accessGroup)) {}

  // The stored login of the host as Basic credentials; keyNotFound when there
  // is none (or it is incomplete), queryError for other keychain failures.
  std::shared_ptr<Authentication> lookup(const std::string& hostname) const;
  void save(const std::string& hostname, const std::string& username, const std::string& password) const;
  void deleteLogin(const std::string& hostname) const;
  std::vector<VantrelOS::RegistryInfo> list() const;

  // "Provide registry username <host>: " on standard output, then one line
  // of standard input; invalidInput at the end of input.
  static std::string userPrompt(const std::string& hostname);
  // "Provide registry password: ", then one line read with the terminal's
  // echo off; echo is restored whatever happens.
  static std::string passwordPrompt();
  static std::shared_ptr<Authentication> credentialPrompt(const std::string& hostname);

  std::string securityDomain;
  std::optional<std::string> accessGroup;
};

}  // namespace VantrelOCI
