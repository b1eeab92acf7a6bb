/*
 * Maps the various spellings of an architecture to one of two values and back to a single
 * canonical text.
 */
#include "Services/ContainerAPIService/Client/Flags/Arch.h"

#include <string>

#include "VantrelOCI/Platform.h"

namespace ContainerAPIClient {

std::optional<Arch> Arch::fromRawValue(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are folded, independent of the locale: "AArch64" becomes "aarch64" and
  // matches arm64.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "arm64" || lower == "aarch64") return arm64;
  if (lower == "amd64" || lower == "x86_64" || lower == "x86-64") return amd64;
  return std::nullopt;
}

Arch Arch::hostArchitecture() {
  return fromRawValue(VantrelOCI::Platform::current().architecture()).value_or(arm64);
}

std::string_view Arch::rawValue() const {
  return value_ == Case::arm64 ? "arm64" : "amd64";
}

}  // namespace ContainerAPIClient
