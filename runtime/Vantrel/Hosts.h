// The hosts table of a Linux guest, and the text of its hosts file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace com::veduv::vantrel::sandbox::v3 {
class ConfigureHostsRequest;
}

namespace Vantrel {

struct Hosts {
  struct Entry {
    std::string ipAddress;
    std::vector<std::string> hostnames;
    std::optional<std::string> comment;

    static Entry localHostIPV4(std::optional<std::string> comment = std::nullopt);
    static Entry localHostIPV6(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6LocalNet(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6MulticastPrefix(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6AllNodes(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6AllRouters(std::optional<std::string> comment = std::nullopt);

    // One line without its line end: the address, the names, then
    // " # <comment> " when there is a comment.
    std::string rendered() const;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The loopback and four IPv6 lines, no comments.
  static const Hosts defaultHosts;

  std::vector<Entry> entries;
  std::optional<std::string> comment;

  // "# <comment>" first when there is one, then one line per entry; lines
  // joined with newlines and one final newline.
  std::string hostsFile() const;

  // The request of the agent's hosts call, entries one to one.
  com::veduv::vantrel::sandbox::v3::ConfigureHostsRequest toAgentHostsRequest(
      const std::string& location) const;

  friend bool operator==(const Hosts&, const Hosts&) = default;
};

}  // namespace Vantrel
