// The parse error of IP and MAC addresses: one kind, printed as its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace VantrelExtras {

class AddressError : public std::exception {
 public:
  // Unscoped on purpose: callers write AddressError::unableToParse for both the
  // kind and (through the converting constructor) the error value.
  enum Base : std::uint8_t {
    unableToParse,
    invalidZoneIdentifier,
    invalidIPv4SuffixInIPv6Address,
    multipleEllipsis,
    invalidHexGroup,
    malformedAddress,
    incompleteAddress,
  };

  AddressError(Base base) : base(base) {}  // NOLINT(google-explicit-constructor)

  Base base;

  const std::string& description() const noexcept;
  const char* what() const noexcept override { return description().c_str(); }

  friend bool operator==(const AddressError& a, const AddressError& b) { return a.base == b.base; }
};

}  // namespace VantrelExtras

template <>
struct std::hash<VantrelExtras::AddressError> {
  std::size_t operator()(const VantrelExtras::AddressError& e) const noexcept {
    return std::hash<int>()(static_cast<int>(e.base));
  }
};
