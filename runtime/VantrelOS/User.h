// Users and groups from passwd and group files, and the resolution of a
// "user[:group]" specification into the identity a process runs with.
// Every call reads the files again; nothing is cached.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantrelOS::User {

// One passwd entry.
struct User {
  std::string name;
  std::string password;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;

  // Reads one trimmed passwd line; throws Error(parseError).
  static User fromRawString(std::string_view rawString);
  friend bool operator==(const User&, const User&) = default;
};

// One group entry.
struct Group {
  std::string name;
  std::string password;
  std::uint32_t gid = 0;
  std::vector<std::string> users;

  // Reads one trimmed group line; throws Error(parseError).
  static Group fromRawString(std::string_view rawString);
  friend bool operator==(const Group&, const Group&) = default;
};

// The identity a process is to run with.
struct ExecUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> sgids;
  std::string home = "/";
  std::string shell;
  friend bool operator==(const ExecUser&, const ExecUser&) = default;
};

class Error : public std::exception {
 public:
  enum class Case { missingFile, parseError, range, noPasswdEntries, noGroupEntries };

  static Error missingFile(std::string path) { return Error(Case::missingFile, std::move(path)); }
  static Error parseError(std::string message) { return Error(Case::parseError, std::move(message)); }
  static Error range() { return Error(Case::range, {}); }
  static Error noPasswdEntries() { return Error(Case::noPasswdEntries, {}); }
  static Error noGroupEntries() { return Error(Case::noGroupEntries, {}); }

  Case value() const { return case_; }
  // The path of missingFile, the message of parseError; empty otherwise.
  const std::string& payload() const { return payload_; }
  // The case name, with its payload in parentheses where it has one.
  const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const Error& a, const Error& b) {
    return a.case_ == b.case_ && a.payload_ == b.payload_;
  }

 private:
  Error(Case value, std::string payload);
  Case case_;
  std::string payload_;
  std::string text_;
};

// "/etc/passwd" and "/etc/group".
const std::filesystem::path& passwdFilePath();
const std::filesystem::path& groupFilePath();

// Every entry (in file order) the filter accepts. A missing file throws
// Error::missingFile; a malformed line throws its parseError and nothing of
// the file is returned.
std::vector<User> parsePasswd(const std::filesystem::path& passwdFile,
                              const std::function<bool(const User&)>& filter = nullptr);
std::vector<Group> parseGroup(const std::filesystem::path& groupFile,
                              const std::function<bool(const Group&)>& filter = nullptr);

// The first entry with that uid; Error::noPasswdEntries when there is none.
User lookupUid(const std::filesystem::path& passwdPath, std::uint32_t uid);

// Resolves "user", "user:group", "uid:gid" (and mixes) against the two files;
// missing files count as empty ones.
ExecUser getExecUser(const std::string& userString, const std::optional<ExecUser>& defaults,
                     const std::filesystem::path& passwdPath, const std::filesystem::path& groupPath);

}  // namespace VantrelOS::User
