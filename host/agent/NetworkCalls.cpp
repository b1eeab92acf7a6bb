/*
 * Applies network settings: links, addresses and routes over netlink, and the resolver and hosts
 * files as text. Request fields are parsed before a netlink session is opened, so malformed text
 * fails as invalidArgument with nothing changed. Each netlink call gets its own session through
 * withNetlink, which turns failures into RPC statuses, and unlessPresent inside it makes repeated
 * additions harmless. The two text files are built in memory, checked, and written through
 * writeGuestFile.
 */
#include "NetworkCalls.h"

#include <cerrno>
#include <functional>
#include <memory>

#include "FileCalls.h"
#include "GuestPath.h"
#include "Vantrel/DNS.h"
#include "Vantrel/Hosts.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelExtras/CIDR.h"
#include "VantrelNetlink/NetlinkSession.h"

namespace agent {

namespace proto = com::veduv::vantrel::sandbox::v3;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

namespace {

// Runs netlink work on a session of its own, its failures as call statuses.
void withNetlink(const std::function<void(VantrelNetlink::NetlinkSession&)>& work) {
  try {
    VantrelNetlink::NetlinkSession session(std::make_shared<VantrelNetlink::DefaultNetlinkSocket>());
    work(session);
  } catch (const RPCError&) {
    // Has to stand before the std::exception handler so that a status already chosen passes
    // through unchanged.
    throw;
  } catch (const VantrelNetlink::NetlinkDataError& error) {
    // The result code is a negated errno, so -EEXIST is turned back into EEXIST and gives
    // alreadyExists. Without a code the 0 matches no case and gives internalError.
    const int code = error.rc() ? -*error.rc() : 0;
    throw RPCError(code == EEXIST        ? StatusCode::alreadyExists
                   : code == ENODEV      ? StatusCode::notFound
                   : code == EINVAL      ? StatusCode::invalidArgument
                   : code == ENETUNREACH ? StatusCode::failedPrecondition
                                         : StatusCode::internalError,
                   error.what());
  } catch (const VantrelNetlink::NetlinkSessionError& error) {
    // Asking for an interface the guest does not have gives no link.
    throw RPCError(error.kind() == VantrelNetlink::NetlinkSessionError::Case::unexpectedResultSet
                       ? StatusCode::notFound
                       : StatusCode::internalError,
                   error.what());
  } catch (const std::exception& error) {
    throw RPCError(StatusCode::internalError, error.what());
  }
}

// The sandbox may have given an interface its addresses and routes before
// the host asks for the same: what is already there counts as done.
void unlessPresent(const std::function<void()>& add) {
  try {
    add();
  } catch (const VantrelNetlink::NetlinkDataError& error) {
    // Other errors go on to withNetlink, which gives them a status, so call this inside its work
    // function.
    if (!error.rc() || -*error.rc() != EEXIST) throw;
  }
}

template <class Value>
Value parsed(const std::string& text, const char* what) {
  try {
    // An exception from the constructor is taken to mean bad text, and the message quotes what was
    // given and what was expected.
    return Value(std::string_view(text));
  } catch (const std::exception&) {
    throw RPCError(StatusCode::invalidArgument, std::string("not ") + what + ": '" + text + "'");
  }
}

void writeRootFile(const std::string& location, const char* name, const std::string& text) {
  // A location such as "/run/container/c1/rootfs" makes this a container path, so a link at etc or
  // at the file itself resolves within that container's root.
  const GuestPath path(location + "/etc/" + name);
  // The flags are, in order: create parents, do not append, create if missing. An existing file is
  // therefore replaced, not added to.
  writeGuestFile(path, text, WriteFlags{true, false, true}, 0644);
}

}  // namespace

void setLink(const proto::IpLinkSetRequest& request) {
  withNetlink([&](auto& session) {
    session.linkSet(request.interface(), request.up(),
                    request.has_mtu() ? std::optional<std::uint32_t>(request.mtu()) : std::nullopt);
  });
}

void addAddresses(const proto::IpAddrAddRequest& request) {
  const auto ipv4 = parsed<VantrelExtras::CIDRv4>(request.ipv4address(), "an IPv4 block");
  std::optional<VantrelExtras::CIDRv6> ipv6;
  if (request.has_ipv6address()) ipv6 = parsed<VantrelExtras::CIDRv6>(request.ipv6address(), "an IPv6 block");
  withNetlink([&](auto& session) {
    // Each address has its own guard, so an IPv4 address that is already there does not keep the
    // IPv6 one from being added.
    unlessPresent([&] { session.addressAdd(request.interface(), ipv4); });
    if (ipv6) unlessPresent([&] { session.addressAdd(request.interface(), *ipv6); });
  });
}

void addLinkRoutes(const proto::IpRouteAddLinkRequest& request) {
  std::optional<VantrelExtras::CIDRv4> ipv4;
  std::optional<VantrelExtras::IPv4Address> ipv4Source;
  std::optional<VantrelExtras::CIDRv6> ipv6;
  std::optional<VantrelExtras::IPv6Address> ipv6Source;
  // The IPv4 fields count as absent when empty, while the IPv6 ones have presence of their own: an
  // IPv6 field that is present but empty is parsed like other text.
  if (!request.dstipv4addr().empty())
    ipv4 = parsed<VantrelExtras::CIDRv4>(request.dstipv4addr(), "an IPv4 block");
  if (!request.srcipv4addr().empty())
    ipv4Source = parsed<VantrelExtras::IPv4Address>(request.srcipv4addr(), "an IPv4 address");
  if (request.has_dstipv6addr()) ipv6 = parsed<VantrelExtras::CIDRv6>(request.dstipv6addr(), "an IPv6 block");
  if (request.has_srcipv6addr())
    ipv6Source = parsed<VantrelExtras::IPv6Address>(request.srcipv6addr(), "an IPv6 address");
  withNetlink([&](auto& session) {
    // The destination decides whether a route is added. A source address is optional, and without
    // a destination it is parsed but not used.
    if (ipv4) unlessPresent([&] { session.routeAdd(request.interface(), *ipv4, ipv4Source); });
    if (ipv6) unlessPresent([&] { session.routeAdd(request.interface(), *ipv6, ipv6Source); });
  });
}

void addDefaultRoutes(const proto::IpRouteAddDefaultRequest& request) {
  std::optional<VantrelExtras::IPv4Address> ipv4;
  std::optional<VantrelExtras::IPv6Address> ipv6;
  if (!request.ipv4gateway().empty())
    ipv4 = parsed<VantrelExtras::IPv4Address>(request.ipv4gateway(), "an IPv4 address");
  if (request.has_ipv6gateway())
    ipv6 = parsed<VantrelExtras::IPv6Address>(request.ipv6gateway(), "an IPv6 address");
  withNetlink([&](auto& session) {
    // With no gateway at all, an IPv4 default route without one is added, straight onto the
    // interface. With just an IPv6 gateway, IPv4 is left alone.
    if (ipv4 || !ipv6) unlessPresent([&] { session.routeAddDefault(request.interface(), ipv4); });
    if (ipv6) unlessPresent([&] { session.routeAddDefault(request.interface(), *ipv6); });
  });
}

void writeResolverFile(const proto::ConfigureDnsRequest& request) {
  Vantrel::DNS dns;
  dns.nameservers.assign(request.nameservers().begin(), request.nameservers().end());
  if (request.has_domain()) dns.domain = request.domain();
  dns.searchDomains.assign(request.searchdomains().begin(), request.searchdomains().end());
  dns.options.assign(request.options().begin(), request.options().end());
  try {
    // Runs before the text is generated, and its failures are reported as the caller's mistake.
    dns.validate();
  } catch (const std::exception& error) {
    throw RPCError(StatusCode::invalidArgument, error.what());
  }
  // A line break inside a word would make a line of its own.
  for (const auto* list : {&dns.nameservers, &dns.searchDomains, &dns.options})
    for (const auto& word : *list)
      if (word.find('\n') != std::string::npos)
        throw RPCError(StatusCode::invalidArgument, "line break in a resolver setting");
  if (dns.domain && dns.domain->find('\n') != std::string::npos)
    throw RPCError(StatusCode::invalidArgument, "line break in the resolver domain");
  writeRootFile(request.location(), "resolv.conf", dns.resolvConf());
}

void writeHostsFile(const proto::ConfigureHostsRequest& request) {
  Vantrel::Hosts hosts;
  // Hands the text back so the check can wrap each value where it is used. A line break would let
  // one entry add further lines to the hosts file.
  const auto noBreak = [](const std::string& text) {
    if (text.find('\n') != std::string::npos)
      throw RPCError(StatusCode::invalidArgument, "line break in a hosts entry");
    return text;
  };
  for (const auto& entry : request.entries()) {
    Vantrel::Hosts::Entry line{noBreak(entry.ipaddress()), {}, std::nullopt};
    for (const auto& name : entry.hostnames()) line.hostnames.push_back(noBreak(name));
    if (entry.has_comment()) line.comment = noBreak(entry.comment());
    hosts.entries.push_back(std::move(line));
  }
  if (request.has_comment()) hosts.comment = noBreak(request.comment());
  // Written after all entries have passed the check, so a bad one leaves the old file as it was.
  writeRootFile(request.location(), "hosts", hosts.hostsFile());
}

}  // namespace agent
