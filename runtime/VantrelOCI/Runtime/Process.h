// The process a container runs. Members the OCI standard makes optional but
// that are plain here ("env", "selinuxLabel", "args", ...) are always written,
// empty when unset; a reader takes an empty string as "not set".
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Image.h"

namespace VantrelOCI {

struct User {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::uint32_t> umask;
  std::vector<std::uint32_t> additionalGids;
  std::string username;
};

// A console size in character cells.
struct Box {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
};

struct POSIXRlimit {
  std::string type;  // e.g. "RLIMIT_NOFILE"
  std::uint64_t hard = 0;
  std::uint64_t soft = 0;
};

// Absent and empty sets differ: an empty set is written as [] and kept.
struct LinuxCapabilities {
  std::optional<std::vector<std::string>> bounding;
  std::optional<std::vector<std::string>> effective;
  std::optional<std::vector<std::string>> inheritable;
  std::optional<std::vector<std::string>> permitted;
  std::optional<std::vector<std::string>> ambient;
};

struct Process {
  std::string cwd = "/";
  std::vector<std::string> env;  // NAME=value entries, carried whole
  std::optional<Box> consoleSize;
  std::string selinuxLabel;
  bool noNewPrivileges = false;
  std::string commandLine;
  std::optional<std::int64_t> oomScoreAdj;
  std::optional<LinuxCapabilities> capabilities;
  std::string apparmorProfile;
  User user;
  std::vector<POSIXRlimit> rlimits;
  std::vector<std::string> args;
  bool terminal = false;

  // The process an image asks for: entrypoint then command as `args`, the
  // image's environment and working directory, and its user text unchanged
  // as `username` (nothing is looked up or split here).
  // The process an image asks for: entrypoint then command as `args`, the
  // image's environment and working directory, and its user text unchanged
  // as `username` (nothing is looked up or split here).
  static Process fromImageConfig(const ImageConfig& config);

  // One line for logs; every environment value is replaced by "<redacted>".
  std::string description() const;
};

std::ostream& operator<<(std::ostream& out, const Process& process);

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::User> : RecordCoding<VantrelOCI::User> {
  using T = VantrelOCI::User;
  static constexpr std::string_view typeName = "User";
  static constexpr auto fields() {
    using JSONCoding::Presence;
    return std::tuple{field("uid", &T::uid), field("gid", &T::gid), field("umask", &T::umask),
                      field("additionalGids", &T::additionalGids, Presence::defaulted),
                      field("username", &T::username, Presence::defaulted)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::User>;

template <>
struct JSONCoding::Coding<VantrelOCI::Box> : RecordCoding<VantrelOCI::Box> {
  using T = VantrelOCI::Box;
  static constexpr std::string_view typeName = "Box";
  static constexpr auto fields() {
    return std::tuple{field("height", &T::height), field("width", &T::width)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Box>;

template <>
struct JSONCoding::Coding<VantrelOCI::POSIXRlimit> : RecordCoding<VantrelOCI::POSIXRlimit> {
  using T = VantrelOCI::POSIXRlimit;
  static constexpr std::string_view typeName = "POSIXRlimit";
  static constexpr auto fields() {
    return std::tuple{field("type", &T::type), field("hard", &T::hard), field("soft", &T::soft)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::POSIXRlimit>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxCapabilities> : RecordCoding<VantrelOCI::LinuxCapabilities> {
  using T = VantrelOCI::LinuxCapabilities;
  static constexpr std::string_view typeName = "LinuxCapabilities";
  static constexpr auto fields() {
    return std::tuple{field("bounding", &T::bounding), field("effective", &T::effective),
                      field("inheritable", &T::inheritable), field("permitted", &T::permitted),
                      field("ambient", &T::ambient)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxCapabilities>;

template <>
struct JSONCoding::Coding<VantrelOCI::Process> : RecordCoding<VantrelOCI::Process> {
  using T = VantrelOCI::Process;
  static constexpr std::string_view typeName = "Process";
  static constexpr auto fields() {
    using JSONCoding::Presence;
    return std::tuple{field("cwd", &T::cwd),
                      field("env", &T::env, Presence::defaulted),
                      field("consoleSize", &T::consoleSize),
                      field("selinuxLabel", &T::selinuxLabel, Presence::defaulted),
                      field("noNewPrivileges", &T::noNewPrivileges, Presence::defaulted),
                      field("commandLine", &T::commandLine, Presence::defaulted),
                      field("oomScoreAdj", &T::oomScoreAdj),
                      field("capabilities", &T::capabilities),
                      field("apparmorProfile", &T::apparmorProfile, Presence::defaulted),
                      field("user", &T::user),
                      field("rlimits", &T::rlimits, Presence::defaulted),
                      field("args", &T::args, Presence::defaulted),
                      field("terminal", &T::terminal, Presence::defaulted)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Process>;
