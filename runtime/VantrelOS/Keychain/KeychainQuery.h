// Registry logins kept as internet-password items of the Secret Service: an
// item is found by its security domain, optional access group and host name,
// and holds one user name and one password. Passwords live only in the
// keyring, never in a file of ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace VantrelOS {

struct KeychainQueryResult {
  std::string username;
  std::string password;
  std::chrono::system_clock::time_point modifiedDate;
  std::chrono::system_clock::time_point createdDate;
};

// One listed login, without its password.
class RegistryInfo {
 public:
  RegistryInfo(std::string hostname, std::string username, std::chrono::system_clock::time_point modifiedDate,
               std::chrono::system_clock::time_point createdDate)
      : hostname(std::move(hostname)),
        username(std::move(username)),
        modifiedDate_(modifiedDate),
        createdDate_(createdDate) {}

  std::string hostname;
  std::string username;
  std::chrono::system_clock::time_point modifiedDate() const { return modifiedDate_; }
  std::chrono::system_clock::time_point createdDate() const { return createdDate_; }

 private:
  std::chrono::system_clock::time_point modifiedDate_;
  std::chrono::system_clock::time_point createdDate_;
};

class KeychainQuery {
 public:
  class Error : public std::exception {
   public:
    enum class Case {
      unhandledError,
      keyNotPresent,
      unexpectedDataFetched,
      invalidPasswordConversion,
      serviceNotAvailable,  // no Secret Service answers: no session bus, no keyring daemon
    };

    static Error unhandledError(std::int32_t status, std::string detail = {});
    static Error serviceNotAvailable(std::string detail);
    static Error keyNotPresent(std::string key);
    static Error unexpectedDataFetched();
    static Error invalidPasswordConversion();

    Case value() const { return case_; }
    std::int32_t status() const { return status_; }
    const std::string& key() const { return key_; }
    // The Secret Service's own message, when it gave one.
    const std::string& detail() const { return detail_; }
    // "unhandledError(status: -1)", "unhandledError(status: 2, message: \"...\")",
    // "keyNotPresent(key: \"account\")", "unexpectedDataFetched",
    // "invalidPasswordConversion", "serviceNotAvailable(message: \"...\")".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const Error& a, const Error& b) {
      return a.case_ == b.case_ && a.status_ == b.status_ && a.key_ == b.key_;
    }

   private:
    Error(Case value, std::int32_t status, std::string key, std::string detail);
    Case case_;
    std::int32_t status_;
    std::string key_;
    std::string detail_;
    std::string description_;
  };

  // The item attributes (the keys named by keyNotPresent).
  static constexpr const char* kSecClass = "xdg:schema";
  static constexpr const char* kSecClassInternetPassword = "dev.orvend.narvo.InternetPassword";
  static constexpr const char* kSecAttrSecurityDomain = "security-domain";
  static constexpr const char* kSecAttrAccessGroup = "access-group";
  static constexpr const char* kSecAttrServer = "server";
  static constexpr const char* kSecAttrAccount = "account";
  static constexpr const char* kSecValueData = "secret";
  static constexpr const char* kSecAttrModificationDate = "modified";
  static constexpr const char* kSecAttrCreationDate = "created";

  KeychainQuery() = default;

  // Stores the login for the host, replacing the domain's login for that
  // host (whatever its user name). The old login is removed only after the
  // new one was stored, so a failed save leaves it in place.
  void save(const std::string& securityDomain, const std::optional<std::string>& accessGroup,
            const std::string& hostname, const std::string& username, const std::string& password) const;
  bool exists(const std::string& securityDomain, const std::optional<std::string>& accessGroup,
              const std::string& hostname) const;
  std::optional<KeychainQueryResult> get(const std::string& securityDomain,
                                         const std::optional<std::string>& accessGroup,
                                         const std::string& hostname) const;
  // Removes the host's login; succeeds when there is none.
  void deleteItem(const std::string& securityDomain, const std::optional<std::string>& accessGroup,
                  const std::string& hostname) const;
  // Every login of the domain, without passwords.
  std::vector<RegistryInfo> list(const std::string& securityDomain,
                                 const std::optional<std::string>& accessGroup) const;
};

}  // namespace VantrelOS
