// Links, addresses and routes through routing netlink, and the resolver and
// hosts files of a root filesystem.
#pragma once

#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace agent {

// Each throws RPCError: invalidArgument for an address that does not parse,
// notFound for an unknown interface, alreadyExists for an address or route
// that is there, or the kernel's other refusal.
void setLink(const com::veduv::vantrel::sandbox::v3::IpLinkSetRequest& request);
void addAddresses(const com::veduv::vantrel::sandbox::v3::IpAddrAddRequest& request);
void addLinkRoutes(const com::veduv::vantrel::sandbox::v3::IpRouteAddLinkRequest& request);
// With neither gateway, the default route goes straight out of the link.
void addDefaultRoutes(const com::veduv::vantrel::sandbox::v3::IpRouteAddDefaultRequest& request);

// "<location>/etc/resolv.conf" and "<location>/etc/hosts", resolved within
// the root at the location.
void writeResolverFile(const com::veduv::vantrel::sandbox::v3::ConfigureDnsRequest& request);
void writeHostsFile(const com::veduv::vantrel::sandbox::v3::ConfigureHostsRequest& request);

}  // namespace agent
