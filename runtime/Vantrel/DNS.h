// The resolver settings of a Linux guest, and the text of its resolver file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Vantrel {

struct DNS {
  static const std::vector<std::string> defaultNameservers;

  std::vector<std::string> nameservers;
  std::optional<std::string> domain;
  std::vector<std::string> searchDomains;
  std::vector<std::string> options;

  // "nameserver", "domain", "search" and "options" lines, each ended by a
  // newline; the empty text when nothing is set. Nothing is checked.
  std::string resolvConf() const;

  // Throws VantrelError(invalidArgument) for the first name server that is
  // neither IPv4 nor IPv6 text.
  void validate() const;

  friend bool operator==(const DNS&, const DNS&) = default;
};

}  // namespace Vantrel
