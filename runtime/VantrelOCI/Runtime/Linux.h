// The Linux section of a runtime configuration. Every member may be left out
// when reading; lists and strings are always written (empty when unset) so
// the guest never has to tell a missing member from an empty one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Runtime/LinuxDevice.h"
#include "VantrelOCI/Runtime/LinuxResources.h"
#include "VantrelOCI/Runtime/RawValue.h"
#include "VantrelOCI/Runtime/Seccomp.h"

namespace VantrelOCI {

// There is deliberately no time namespace.
enum class LinuxNamespaceType { pid, network, uts, mount, ipc, user, cgroup };

struct LinuxNamespace {
  // A default-constructed entry means a pid namespace, so code adding another kind must set this
  // member.
  LinuxNamespaceType type = LinuxNamespaceType::pid;
  std::string path;  // empty: a new namespace of that type
};

// `size` ids from `containerID` inside stand for as many from `hostID` outside.
struct LinuxIDMapping {
  // With containerID 0, hostID 1000 and size 10, id 3 inside is 1003 outside, and id 10 is not
  // covered. The default size of 0 covers no ids.
  std::uint32_t containerID = 0;
  std::uint32_t hostID = 0;
  std::uint32_t size = 0;
};

// The enumerator names are not the JSON texts; those stand in the cases table below.
enum class LinuxPersonalityDomain { perLinux, perLinux32 };

struct LinuxPersonality {
  LinuxPersonalityDomain domain = LinuxPersonalityDomain::perLinux;
  std::vector<std::string> flags;
};

// Plain strings and lists cannot tell unset from empty, while the optional members can. A member
// added here must also be added to fields() below, or it will appear neither in the JSON nor in
// the log text.
struct Linux {
  std::vector<LinuxIDMapping> uidMappings;
  std::vector<LinuxIDMapping> gidMappings;
  // An absent map and an empty one are different states; the log text shows them as nil and [:].
  std::optional<std::map<std::string, std::string>> sysctl;
  std::optional<LinuxResources> resources;
  std::string cgroupsPath;
  std::vector<LinuxNamespace> namespaces;
  std::vector<LinuxDevice> devices;
  std::optional<LinuxSeccomp> seccomp;
  std::string rootfsPropagation;
  std::vector<std::string> maskedPaths;
  std::vector<std::string> readonlyPaths;
  std::string mountLabel;
  std::optional<LinuxPersonality> personality;
};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxNamespaceType> : EnumCoding<VantrelOCI::LinuxNamespaceType> {
  using E = VantrelOCI::LinuxNamespaceType;
  static constexpr std::string_view typeName = "LinuxNamespaceType";
  // Each enumerator is paired with its JSON text. The array's length is deduced from the entries,
  // so the compiler does not notice when a new enumerator has no pair here.
  static constexpr std::array cases{
      std::pair{E::pid, std::string_view("pid")},       std::pair{E::network, std::string_view("network")},
      std::pair{E::uts, std::string_view("uts")},       std::pair{E::mount, std::string_view("mount")},
      std::pair{E::ipc, std::string_view("ipc")},       std::pair{E::user, std::string_view("user")},
      std::pair{E::cgroup, std::string_view("cgroup")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxPersonalityDomain>
    : EnumCoding<VantrelOCI::LinuxPersonalityDomain> {
  using E = VantrelOCI::LinuxPersonalityDomain;
  static constexpr std::string_view typeName = "LinuxPersonalityDomain";
  static constexpr std::array cases{
      std::pair{E::perLinux, std::string_view("LINUX")},
      std::pair{E::perLinux32, std::string_view("LINUX32")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxNamespace> : RecordCoding<VantrelOCI::LinuxNamespace> {
  using T = VantrelOCI::LinuxNamespace;
  static constexpr std::string_view typeName = "LinuxNamespace";
  // The same list serves the log text in Description.h, so a renamed key or a changed order shows
  // there as well.
  static constexpr auto fields() { return std::tuple{field("type", &T::type), field("path", &T::path)}; }
};
// Stops other files from instantiating this coding themselves; they link to the instantiation in
// Linux.cpp. A new record declared this way needs its matching line there, or linking fails.
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxNamespace>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxIDMapping> : RecordCoding<VantrelOCI::LinuxIDMapping> {
  using T = VantrelOCI::LinuxIDMapping;
  // Opens the record's log text. A mapping of 0, 1000 and 10 prints as
  // "LinuxIDMapping(containerID: 0, hostID: 1000, size: 10)".
  static constexpr std::string_view typeName = "LinuxIDMapping";
  static constexpr auto fields() {
    return std::tuple{field("containerID", &T::containerID), field("hostID", &T::hostID),
                      field("size", &T::size)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxIDMapping>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxPersonality> : RecordCoding<VantrelOCI::LinuxPersonality> {
  using T = VantrelOCI::LinuxPersonality;
  static constexpr std::string_view typeName = "LinuxPersonality";
  static constexpr auto fields() {
    // Flags print as a bracketed list with each text quoted, and as [] when there are none.
    return std::tuple{field("domain", &T::domain), field("flags", &T::flags)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxPersonality>;

template <>
struct JSONCoding::Coding<VantrelOCI::Linux> : RecordCoding<VantrelOCI::Linux> {
  using T = VantrelOCI::Linux;
  static constexpr std::string_view typeName = "Linux";
  static constexpr auto fields() {
    using JSONCoding::Presence;
    // The plain strings and lists carry Presence::defaulted; the four entries without it are the
    // std::optional members. A new member should follow the same split, so that its presence rule
    // fits its type.
    return std::tuple{field("uidMappings", &T::uidMappings, Presence::defaulted),
                      field("gidMappings", &T::gidMappings, Presence::defaulted),
                      field("sysctl", &T::sysctl),
                      field("resources", &T::resources),
                      field("cgroupsPath", &T::cgroupsPath, Presence::defaulted),
                      field("namespaces", &T::namespaces, Presence::defaulted),
                      field("devices", &T::devices, Presence::defaulted),
                      field("seccomp", &T::seccomp),
                      field("rootfsPropagation", &T::rootfsPropagation, Presence::defaulted),
                      field("maskedPaths", &T::maskedPaths, Presence::defaulted),
                      field("readonlyPaths", &T::readonlyPaths, Presence::defaulted),
                      field("mountLabel", &T::mountLabel, Presence::defaulted),
                      field("personality", &T::personality)};
  }
};
// Must come after the specialisation above, which supplies the type name and field list that the
// record coding is built on.
extern template struct JSONCoding::RecordCoding<VantrelOCI::Linux>;
