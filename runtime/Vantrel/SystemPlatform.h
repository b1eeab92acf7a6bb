// The closed pair of operating system and architecture the runtime itself
// supports for a guest kernel or a virtual machine.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Platform.h"

namespace Vantrel {

class SystemPlatform {
 public:
  enum class OS { linux, darwin };
  enum class Architecture { arm64, amd64 };

  static constexpr std::array allOS{OS::linux, OS::darwin};
  static constexpr std::array allArchitectures{Architecture::arm64, Architecture::amd64};

  static const SystemPlatform linuxArm;
  static const SystemPlatform linuxAmd;

  constexpr SystemPlatform(OS os, Architecture architecture) : os_(os), architecture_(architecture) {}

  // The guest platform of this host: always linux, on the host's own
  // architecture. Any architecture but arm64 and amd64 stops the process.
  static SystemPlatform current();

  OS os() const { return os_; }
  Architecture architecture() const { return architecture_; }

  // The OCI platform with this value's texts and no variant, OS version or features.
  VantrelOCI::Platform ociPlatform() const;

  friend bool operator==(const SystemPlatform&, const SystemPlatform&) = default;

 private:
  OS os_;
  Architecture architecture_;
};

inline constexpr SystemPlatform SystemPlatform::linuxArm{OS::linux, Architecture::arm64};
inline constexpr SystemPlatform SystemPlatform::linuxAmd{OS::linux, Architecture::amd64};

// The texts of the cases, and the case of an exact text.
std::string_view rawValue(SystemPlatform::OS os);
std::string_view rawValue(SystemPlatform::Architecture architecture);
std::optional<SystemPlatform::OS> osFromRawValue(std::string_view text);
std::optional<SystemPlatform::Architecture> architectureFromRawValue(std::string_view text);

}  // namespace Vantrel

template <>
struct std::hash<Vantrel::SystemPlatform::OS> {
  std::size_t operator()(Vantrel::SystemPlatform::OS os) const noexcept {
    return std::hash<std::string_view>{}(Vantrel::rawValue(os));
  }
};

template <>
struct std::hash<Vantrel::SystemPlatform::Architecture> {
  std::size_t operator()(Vantrel::SystemPlatform::Architecture architecture) const noexcept {
    return std::hash<std::string_view>{}(Vantrel::rawValue(architecture));
  }
};

template <>
struct JSONCoding::Coding<Vantrel::SystemPlatform::OS> : JSONCoding::EnumCoding<Vantrel::SystemPlatform::OS> {
  using OS = Vantrel::SystemPlatform::OS;
  static constexpr std::string_view typeName = "OS";
  static constexpr std::array cases{std::pair{OS::linux, std::string_view("linux")},
                                    std::pair{OS::darwin, std::string_view("darwin")}};
};

template <>
struct JSONCoding::Coding<Vantrel::SystemPlatform::Architecture>
    : JSONCoding::EnumCoding<Vantrel::SystemPlatform::Architecture> {
  using Architecture = Vantrel::SystemPlatform::Architecture;
  static constexpr std::string_view typeName = "Architecture";
  static constexpr std::array cases{std::pair{Architecture::arm64, std::string_view("arm64")},
                                    std::pair{Architecture::amd64, std::string_view("amd64")}};
};

template <>
struct JSONCoding::Coding<Vantrel::SystemPlatform> {
  static void encode(Encoder& e, const Vantrel::SystemPlatform& value);
  static Vantrel::SystemPlatform decode(const Decoder& d);
};
