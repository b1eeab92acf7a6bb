// Device nodes made inside a container and the device cgroup's allow and
// deny rules. "major" and "minor" of a node, and "type" of a rule, are
// required here although the OCI standard lets them be left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

struct LinuxDevice {
  std::string path;
  std::string type;
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::optional<std::uint32_t> fileMode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

struct LinuxDeviceCgroup {
  bool allow = false;
  std::string type;
  std::optional<std::int64_t> major;
  std::optional<std::int64_t> minor;
  std::optional<std::string> access;
};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxDevice> : RecordCoding<VantrelOCI::LinuxDevice> {
  using T = VantrelOCI::LinuxDevice;
  static constexpr std::string_view typeName = "LinuxDevice";
  static constexpr auto fields() {
    return std::tuple{field("path", &T::path),   field("type", &T::type),         field("major", &T::major),
                      field("minor", &T::minor), field("fileMode", &T::fileMode), field("uid", &T::uid),
                      field("gid", &T::gid)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxDevice>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxDeviceCgroup> : RecordCoding<VantrelOCI::LinuxDeviceCgroup> {
  using T = VantrelOCI::LinuxDeviceCgroup;
  static constexpr std::string_view typeName = "LinuxDeviceCgroup";
  static constexpr auto fields() {
    return std::tuple{field("allow", &T::allow), field("type", &T::type), field("major", &T::major),
                      field("minor", &T::minor), field("access", &T::access)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxDeviceCgroup>;
