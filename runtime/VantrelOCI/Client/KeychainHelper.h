// Registry logins kept in the keychain under one security domain, keyed by
// registry host, and the terminal prompts that ask a user for them.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOS/Keychain/KeychainQuery.h"

namespace VantrelOCI {

class KeychainHelper {
 public:
  class Error : public std::exception {
   public:
    enum class Case { queryError, keyNotFound, invalidInput, serviceNotAvailable };

    static Error queryError(std::string message) { return Error(Case::queryError, std::move(message)); }
    // No Secret Service could be reached; the message is the keyring's own.
    static Error serviceNotAvailable(std::string message) {
      return Error(Case::serviceNotAvailable, std::move(message));
    }
    static Error keyNotFound() { return Error(Case::keyNotFound, {}); }
    static Error invalidInput() { return Error(Case::invalidInput, {}); }

    Case value() const { return case_; }
    const std::string& message() const { return message_; }
    // The case name, with the message for queryError and serviceNotAvailable.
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
  // is none (or it is incomplete), serviceNotAvailable when no keychain
  // answers, queryError for other keychain failures.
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

// The host a registry login is kept under, for logins and look-ups alike:
// the registry domain as written, with the default registry's short name
// ("docker.io") turned into its API host, as Reference::resolveDomain does,
// so that a login made with either name is found for images named with
// either. A port stays part of the key. Everything that saves, deletes or
// looks up a registry login passes its host through this.
std::string registryLoginHost(std::string_view domain);

}  // namespace VantrelOCI
