// A validated DNS domain name held as lower-case labels, with its text forms
// and its wire form (RFC 1035 3.1; compression pointers are read, never written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "DNSServer/DNSBindError.h"

namespace DNSServer {

class DNSName {
 public:
  // The root name.
  DNSName() = default;
  // Checks lengths (1 to 63 UTF-8 bytes per label, 255 in wire form) and
  // lower-cases every label; no character check. Throws DNSBindError.
  explicit DNSName(const std::vector<std::string>& labels);
  // Dotted text with at most one final dot; each label must start and end
  // with an ASCII letter or digit. Throws DNSBindError.
  explicit DNSName(std::string_view text);

  const std::vector<std::string>& labels() const { return labels_; }
  // Length in wire form.
  std::size_t size() const;
  // "example.com." ("." for the root name).
  std::string description() const;
  // "example.com" (empty for the root name).
  std::string pqdn() const;

  // Writes the wire form at offset into a buffer sized by the caller; returns
  // the index after the terminator.
  std::size_t appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const;
  // Reads a wire-form name at offset, pointers counted from messageStart;
  // returns where the caller continues. Unchanged on failure.
  std::size_t bindBuffer(const std::vector<std::uint8_t>& buffer, std::size_t offset,
                         std::size_t messageStart);

  friend bool operator==(const DNSName&, const DNSName&) = default;

 private:
  std::vector<std::string> labels_;
};

}  // namespace DNSServer

template <>
struct std::hash<DNSServer::DNSName> {
  std::size_t operator()(const DNSServer::DNSName& name) const noexcept {
    std::size_t h = std::hash<std::size_t>()(name.labels().size());
    for (const auto& label : name.labels()) h = h * 31 + std::hash<std::string>()(label);
    return h;
  }
};
