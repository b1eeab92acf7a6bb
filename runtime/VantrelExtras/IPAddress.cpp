/*
 * Sorts text into one of two address kinds, then answers questions by passing them to whichever
 * kind the variant holds. The text constructor relies on classify to pick a parser or throw, so a
 * built object holds a parsed address.
 */
#include "VantrelExtras/IPAddress.h"

namespace VantrelExtras {

namespace {

std::variant<IPv4Address, IPv6Address> classify(std::string_view text) {
  if (text.empty()) throw AddressError(AddressError::unableToParse);
  bool sawDot = false;
  for (char c : text) {
    if (c == ':') return IPv6Address::parse(text);
    if (c == '.') sawDot = true;
  }
  if (sawDot) return IPv4Address(IPv4Address::parse(text));
  throw AddressError(AddressError::unableToParse);
}

}  // namespace

IPAddress::IPAddress(std::string_view text) : value_(classify(text)) {}

std::string IPAddress::description() const {
  return std::visit([](const auto& a) { return a.description(); }, value_);
}

std::optional<IPv4Address> IPAddress::ipv4() const {
  if (auto a = std::get_if<IPv4Address>(&value_)) return *a;
  return std::nullopt;
}

std::optional<IPv6Address> IPAddress::ipv6() const {
  if (auto a = std::get_if<IPv6Address>(&value_)) return *a;
  return std::nullopt;
}

bool IPAddress::isLoopback() const {
  return std::visit([](const auto& a) { return a.isLoopback(); }, value_);
}
bool IPAddress::isMulticast() const {
  return std::visit([](const auto& a) { return a.isMulticast(); }, value_);
}
bool IPAddress::isUnspecified() const {
  return std::visit([](const auto& a) { return a.isUnspecified(); }, value_);
}

}  // namespace VantrelExtras
