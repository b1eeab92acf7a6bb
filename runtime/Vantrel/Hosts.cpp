/*
 * Supplies the usual loopback and IPv6 entries and turns a hosts table into file text or into an
 * agent request. Both outputs keep the stored order of entries and names, and neither checks them.
 */
#include "Vantrel/Hosts.h"

#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace Vantrel {

Hosts::Entry Hosts::Entry::localHostIPV4(std::optional<std::string> comment) {
  // The braces fill Entry by position (address, names, comment), so reordering its fields would
  // break these factories.
  return {"127.0.0.1", {"localhost"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::localHostIPV6(std::optional<std::string> comment) {
  return {"::1", {"localhost", "ip6-localhost", "ip6-loopback"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6LocalNet(std::optional<std::string> comment) {
  return {"fe00::", {"ip6-localnet"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6MulticastPrefix(std::optional<std::string> comment) {
  return {"ff00::", {"ip6-mcastprefix"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6AllNodes(std::optional<std::string> comment) {
  return {"ff02::1", {"ip6-allnodes"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6AllRouters(std::optional<std::string> comment) {
  return {"ff02::2", {"ip6-allrouters"}, std::move(comment)};
}

// Built during dynamic initialization, so a static initializer in another source file must not
// rely on it being ready.
const Hosts Hosts::defaultHosts = {
    {Entry::localHostIPV4(), Entry::localHostIPV6(), Entry::ipv6LocalNet(), Entry::ipv6MulticastPrefix(),
     Entry::ipv6AllNodes(), Entry::ipv6AllRouters()},
    std::nullopt};

std::string Hosts::Entry::rendered() const {
  std::string line = ipAddress;
  for (const auto& hostname : hostnames) line += " " + hostname;
  if (comment) line += " # " + *comment + " ";
  return line;
}

std::string Hosts::hostsFile() const {
  std::string text;
  if (comment) text += "# " + *comment + "\n";
  for (const auto& entry : entries) text += entry.rendered() + "\n";
  // With no comment and no entries the text is still one newline, never empty.
  if (text.empty()) text = "\n";
  return text;
}

com::veduv::vantrel::sandbox::v3::ConfigureHostsRequest Hosts::toAgentHostsRequest(
    const std::string& location) const {
  com::veduv::vantrel::sandbox::v3::ConfigureHostsRequest request;
  request.set_location(location);
  for (const auto& entry : entries) {
    // The request owns the added message; the reference is only for filling it in.
    auto& sent = *request.add_entries();
    sent.set_ipaddress(entry.ipAddress);
    for (const auto& hostname : entry.hostnames) sent.add_hostnames(hostname);
    if (entry.comment) sent.set_comment(*entry.comment);
  }
  if (comment) request.set_comment(*comment);
  return request;
}

}  // namespace Vantrel
