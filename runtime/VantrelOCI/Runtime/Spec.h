// The runtime configuration document ("config.json" of a runtime bundle):
// one container process with its root filesystem, mounts, hooks and Linux
// settings. It travels as JSON to the guest, so the key spellings are the OCI
// standard's; where a member is required or always written here but optional
// in the standard, the field lists below say so by their Presence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Runtime/Linux.h"
#include "VantrelOCI/Runtime/Process.h"

// The GNU dialects define `linux` as a macro, which would swallow the member
// of that name; the project builds with the standard dialect.
#if defined(linux)
#error "Spec::linux needs the standard C++ dialect (-std=c++20, not gnu++20)"
#endif

namespace VantrelOCI {

struct Root {
  std::string path;
  bool readonly = false;
};

struct Mount {
  std::string type;  // empty: none
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  std::optional<std::vector<LinuxIDMapping>> uidMappings;
  std::optional<std::vector<LinuxIDMapping>> gidMappings;
};

struct Hook {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::int64_t> timeout;  // seconds

  // One line for logs; every environment value is replaced by "<redacted>".
  std::string description() const;
};

std::ostream& operator<<(std::ostream& out, const Hook& hook);

struct Hooks {
  std::vector<Hook> prestart;
  std::vector<Hook> createRuntime;
  std::vector<Hook> createContainer;
  std::vector<Hook> startContainer;
  std::vector<Hook> poststart;
  std::vector<Hook> poststop;
};

struct Spec {
  std::string version;  // "ociVersion"; taken as read, never compared
  std::optional<Hooks> hooks;
  std::optional<Process> process;
  std::string hostname;
  std::string domainname;
  std::vector<Mount> mounts;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<Root> root;
  std::optional<Linux> linux;

  // One line for logs, with the process's and the hooks' environment values
  // replaced by "<redacted>".
  std::string description() const;
};

std::ostream& operator<<(std::ostream& out, const Spec& spec);

// The version of the runtime specification these records follow.
struct RuntimeSpecVersion {
  const std::int64_t major;
  const std::int64_t minor;
  const std::int64_t patch;
  const std::string dev;

  static const RuntimeSpecVersion current;
};

inline const RuntimeSpecVersion RuntimeSpecVersion::current{1, 0, 2, "-dev"};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::Root> : RecordCoding<VantrelOCI::Root> {
  using T = VantrelOCI::Root;
  static constexpr std::string_view typeName = "Root";
  static constexpr auto fields() {
    return std::tuple{field("path", &T::path),
                      field("readonly", &T::readonly, JSONCoding::Presence::defaulted)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Root>;

template <>
struct JSONCoding::Coding<VantrelOCI::Mount> : RecordCoding<VantrelOCI::Mount> {
  using T = VantrelOCI::Mount;
  static constexpr std::string_view typeName = "Mount";
  static constexpr auto fields() {
    using JSONCoding::Presence;
    return std::tuple{
        field("type", &T::type, Presence::defaulted), field("source", &T::source, Presence::defaulted),
        field("destination", &T::destination),        field("options", &T::options, Presence::defaulted),
        field("uidMappings", &T::uidMappings),        field("gidMappings", &T::gidMappings)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Mount>;

template <>
struct JSONCoding::Coding<VantrelOCI::Hook> : RecordCoding<VantrelOCI::Hook> {
  using T = VantrelOCI::Hook;
  static constexpr std::string_view typeName = "Hook";
  static constexpr auto fields() {
    return std::tuple{field("path", &T::path), field("args", &T::args), field("env", &T::env),
                      field("timeout", &T::timeout)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Hook>;

template <>
struct JSONCoding::Coding<VantrelOCI::Hooks> : RecordCoding<VantrelOCI::Hooks> {
  using T = VantrelOCI::Hooks;
  static constexpr std::string_view typeName = "Hooks";
  static constexpr auto fields() {
    return std::tuple{field("prestart", &T::prestart),
                      field("createRuntime", &T::createRuntime),
                      field("createContainer", &T::createContainer),
                      field("startContainer", &T::startContainer),
                      field("poststart", &T::poststart),
                      field("poststop", &T::poststop)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Hooks>;

template <>
struct JSONCoding::Coding<VantrelOCI::Spec> : RecordCoding<VantrelOCI::Spec> {
  using T = VantrelOCI::Spec;
  static constexpr std::string_view typeName = "Spec";
  static constexpr auto fields() {
    using JSONCoding::Presence;
    return std::tuple{field("ociVersion", &T::version),
                      field("hooks", &T::hooks),
                      field("process", &T::process),
                      field("hostname", &T::hostname, Presence::defaulted),
                      field("domainname", &T::domainname, Presence::defaulted),
                      field("mounts", &T::mounts, Presence::defaulted),
                      field("annotations", &T::annotations),
                      field("root", &T::root),
                      field("linux", &T::linux)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::Spec>;
