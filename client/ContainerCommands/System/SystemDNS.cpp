// `system dns create`, `delete` and `list`: the host's resolver files for
// container domains and the redirect rules of their localhost addresses.
// They change the host's configuration only and ask no service.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "DNSServer/Records/DNSName.h"
#include "Services/ContainerAPIService/Client/DNSDomains/HostDNSResolver.h"
#include "Services/ContainerAPIService/Client/DNSDomains/PacketFilter.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/IPAddress.h"

namespace ContainerCommands {

namespace {

using ContainerAPIClient::HostDNSResolver;
using ContainerAPIClient::PacketFilter;
using DNSServer::DNSName;
using VantrelExtras::IPAddress;

// Names the manual command because the resolver files have already been changed when the restart
// fails.
constexpr const char* resolverRestartFailed =
    "mDNSResponder restart failed, run `sudo killall -HUP mDNSResponder` to deactivate domain";

// The root name has no label to name a domain by, so it is refused with
// every name the parser refuses.
DNSName parseDomainName(const std::string& text) {
  // Whatever the parser throws leaves the optional empty, so each refused name ends in the same
  // invalidArgument error with the text as typed.
  std::optional<DNSName> name;
  try {
    name.emplace(text);
  } catch (...) {
  }
  if (!name || name->labels().empty())
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid domain name: " + text);
  return *name;
}

IPAddress parseIPv4(const std::string& text) {
  std::optional<IPAddress> address;
  try {
    address.emplace(text);
  } catch (...) {
  }
  // The second test is for IPv6: "::1" is an address but not an IPv4 one, so it is refused here.
  if (!address || !address->isV4())
    throw VantrelError(VantrelError::Code::invalidArgument, "invalid IPv4 address: " + text);
  return *address;
}

PacketFilter defaultPacketFilter() {
  return PacketFilter(PacketFilter::defaultConfigPath(), PacketFilter::defaultAnchorsPath());
}

// A VantrelError already carries its own message and passes unchanged; other exceptions are turned
// into a general one.
void reloadPacketFilter(const PacketFilter& filter) {
  try {
    filter.reinitialize();
  } catch (const VantrelError&) {
    throw;
  } catch (...) {
    throw VantrelError(VantrelError::Code::invalidState, "failed loading pf rules");
  }
}

void reloadResolver() {
  // Unlike reloadPacketFilter(), this replaces every error, since the message tells the user how
  // to finish by hand.
  try {
    HostDNSResolver::reinitialize();
  } catch (...) {
    throw VantrelError(VantrelError::Code::invalidState, resolverRestartFailed);
  }
}

// Create and delete must name the same target address, so that the rule removed is the one that
// was added.
const IPAddress& loopback() {
  static const IPAddress address("127.0.0.1");
  return address;
}

// One row for Output::render(), with the text for the table and the text for quiet output.
struct PrintableDomain {
  std::string domain;

  static std::vector<std::string> tableHeader() { return {"DOMAIN"}; }
  std::vector<std::string> tableRow() const { return {domain}; }
  std::string quietValue() const { return domain; }
};

}  // namespace

// Both inputs are parsed before anything is written, so a bad address or name leaves the host
// unchanged. Then come the resolver file, the redirect rule if an address was given, and last the
// reloads that make them take effect.
void Application::DNSCreate::run() {
  std::optional<IPAddress> address;
  if (localhost) address = parseIPv4(*localhost);
  const auto name = parseDomainName(domainName);

  HostDNSResolver resolver(HostDNSResolver::defaultConfigPath());
  try {
    resolver.createDomain(name, address);
  } catch (const VantrelError&) {
    throw;
  } catch (...) {
    throw VantrelError(VantrelError::Code::invalidState, "cannot create domain (try sudo?)");
  }

  auto filter = defaultPacketFilter();
  if (address) {
    try {
      filter.createRedirectRule(*address, loopback(), name);
    } catch (...) {
      // The domain without its rule would send look-ups nowhere: take it back.
      const auto ruleError = std::current_exception();
      resolver.deleteDomain(name);
      std::rethrow_exception(ruleError);
    }
  }

  // Printed once the files are written but before the reloads, so the name can appear even when a
  // reload then fails.
  std::cout << name.pqdn() << "\n" << std::flush;

  if (address) reloadPacketFilter(filter);
  reloadResolver();
}

void Application::DNSDelete::run() {
  const auto name = parseDomainName(domainName);

  HostDNSResolver resolver(HostDNSResolver::defaultConfigPath());
  std::optional<IPAddress> address;
  try {
    // The address comes back from the deletion and is empty for a domain without one. It is the
    // only source here for finding the matching redirect rule.
    address = resolver.deleteDomain(name);
  } catch (...) {
    throw VantrelError(VantrelError::Code::invalidState, "cannot delete domain (try sudo?)");
  }

  reloadResolver();

  if (address) {
    auto filter = defaultPacketFilter();
    filter.removeRedirectRule(*address, loopback(), name);
    reloadPacketFilter(filter);
  }

  // Reached only when every step has succeeded, unlike in create, where the name is printed before
  // the reloads.
  std::cout << name.pqdn() << "\n" << std::flush;
}

void Application::DNSList::run() {
  const HostDNSResolver resolver(HostDNSResolver::defaultConfigPath());
  // Two lists in the same order: plain names as the data to be encoded, and rows for the table and
  // quiet forms.
  std::vector<std::string> payload;
  std::vector<PrintableDomain> display;
  for (const auto& domain : resolver.listDomains()) {
    payload.push_back(domain.pqdn());
    display.push_back({domain.pqdn()});
  }
  Output::render(payload, display, format, quiet, JSONOptions::compact);
}

}  // namespace ContainerCommands
