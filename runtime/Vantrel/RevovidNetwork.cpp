// Links, addresses, routes, resolver and hosts files.
#include "Vantrel/Revovid.h"
#include "Vantrel/SandboxContext/Client.h"

namespace Vantrel {

namespace proto = SandboxContext::proto;

// Without an `mtu` that field of the request is not touched.
void Revovid::up(const std::string& name, std::optional<std::uint32_t> mtu) {
  proto::IpLinkSetRequest request;
  request.set_interface(name);
  request.set_up(true);
  if (mtu) request.set_mtu(*mtu);
  client_->ipLinkSet(request);
}

// Uses the same request as `up`, with the flag reversed and no MTU.
void Revovid::down(const std::string& name) {
  proto::IpLinkSetRequest request;
  request.set_interface(name);
  request.set_up(false);
  client_->ipLinkSet(request);
}

// The IPv4 address is required, while the IPv6 one is sent only if the interface has it.
void Revovid::addressAdd(const std::string& name, const VantrelExtras::InterfaceAddress& address) {
  proto::IpAddrAddRequest request;
  request.set_interface(name);
  request.set_ipv4address(address.ipv4Address.description());
  if (address.ipv6Address) request.set_ipv6address(address.ipv6Address->description());
  client_->ipAddrAdd(request);
}

void Revovid::routeAddLink(const std::string& name, const VantrelExtras::LinkRoute& route) {
  proto::IpRouteAddLinkRequest request;
  request.set_interface(name);
  if (route.ipv4Destination) request.set_dstipv4addr(route.ipv4Destination->description() + "/32");
  if (route.ipv4Source) request.set_srcipv4addr(route.ipv4Source->description());
  if (route.ipv6Destination) request.set_dstipv6addr(route.ipv6Destination->description() + "/128");
  if (route.ipv6Source) request.set_srcipv6addr(route.ipv6Source->description());
  client_->ipRouteAddLink(request);
}

// Gateways are plain addresses with no prefix, and either family can be left out.
void Revovid::routeAddDefault(const std::string& name, const VantrelExtras::DefaultRoute& route) {
  proto::IpRouteAddDefaultRequest request;
  request.set_interface(name);
  if (route.ipv4Gateway) request.set_ipv4gateway(route.ipv4Gateway->description());
  if (route.ipv6Gateway) request.set_ipv6gateway(route.ipv6Gateway->description());
  client_->ipRouteAddDefault(request);
}

void Revovid::configureDNS(const DNS& config, const std::string& location) {
  // Comes first, so that a configuration it rejects by throwing never reaches the guest.
  config.validate();
  proto::ConfigureDnsRequest request;
  request.set_location(location);
  // Repeated fields keep the order in which they are added, so nameservers, search domains and
  // options arrive in the order of the configuration.
  for (const auto& nameserver : config.nameservers) request.add_nameservers(nameserver);
  if (config.domain) request.set_domain(*config.domain);
  for (const auto& domain : config.searchDomains) request.add_searchdomains(domain);
  for (const auto& option : config.options) request.add_options(option);
  client_->configureDns(request);
}

// `Hosts` builds the request itself, `location` included, so a change to the format belongs there.
void Revovid::configureHosts(const Hosts& config, const std::string& location) {
  client_->configureHosts(config.toAgentHostsRequest(location));
}

}  // namespace Vantrel
