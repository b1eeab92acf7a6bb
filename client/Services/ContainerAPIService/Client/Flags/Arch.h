// The two processor architectures the client library knows, and the host's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace ContainerAPIClient {

class Arch {
 public:
  static const Arch arm64;
  static const Arch amd64;

  // "arm64" and "aarch64", or "amd64", "x86_64" and "x86-64", in any letter
  // case; none for any other text.
  static std::optional<Arch> fromRawValue(std::string_view text);

  // The architecture of the machine this runs on; arm64 on a machine of
  // another architecture, which the system does not support.
  static Arch hostArchitecture();

  // "arm64" or "amd64".
  std::string_view rawValue() const;

  friend bool operator==(Arch, Arch) = default;

 private:
  enum class Case { arm64, amd64 };
  constexpr explicit Arch(Case value) : value_(value) {}
  Case value_;
};

inline constexpr Arch Arch::arm64{Arch::Case::arm64};
inline constexpr Arch Arch::amd64{Arch::Case::amd64};

}  // namespace ContainerAPIClient

template <>
struct std::hash<ContainerAPIClient::Arch> {
  std::size_t operator()(ContainerAPIClient::Arch arch) const noexcept {
    return std::hash<std::string_view>{}(arch.rawValue());
  }
};
