/*
 * Supplies the parts of the agent contract that do not depend on a transport. Optional requests
 * fail with an unsupported error naming the call, until an implementation overrides them.
 * Interface set-up is written once on top of the virtual address, link and route calls, so an
 * implementation provides just those single steps.
 */
#include "Vantrel/VirtualMachineAgent.h"

#include <spdlog/logger.h>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace {

[[noreturn]] void unsupported(const char* requirement) {
  throw VantrelError(VantrelError::Code::unsupported, requirement);
}

void debug(const std::shared_ptr<spdlog::logger>& logger, const std::string& message) {
  // A null logger is allowed and drops the message. The level check spares only the logging call,
  // as the caller has already built the text.
  if (logger && logger->should_log(spdlog::level::debug)) logger->debug(message);
}

}  // namespace

void VirtualMachineAgent::sync() {
  unsupported("sync");
}

void VirtualMachineAgent::writeFile(const std::string&, const std::vector<std::uint8_t>&,
                                    const WriteFileFlags&, std::uint32_t) {
  unsupported("writeFile");
}

void VirtualMachineAgent::closeProcessStdin(const std::string&, const std::optional<std::string>&) {
  unsupported("closeProcessStdin");
}

void VirtualMachineAgent::configureHosts(const Hosts&, const std::string&) {
  unsupported("configureHosts");
}

std::vector<ContainerStatistics> VirtualMachineAgent::containerStatistics(const std::vector<std::string>&,
                                                                          StatCategory) {
  unsupported("containerStatistics");
}

void VirtualMachineAgent::setupInterface(const Interface& interface, const std::string& name,
                                         bool setDefaultRoute,
                                         const std::shared_ptr<spdlog::logger>& logger) {
  const auto ipv4Address = interface.ipv4Address();
  const auto ipv6Address = interface.ipv6Address();
  debug(logger, "setting up interface " + name + " with v4 " + ipv4Address.description() + " v6 " +
                    (ipv6Address ? ipv6Address->description() : "<none>"));

  // The address goes on before the link comes up, and both precede the routes, which need a
  // working interface with its source address in place.
  addressAdd(name, VantrelExtras::InterfaceAddress(ipv4Address, ipv6Address));
  up(name, interface.mtu());
  if (!setDefaultRoute) return;

  const auto ipv4Gateway = interface.ipv4Gateway();
  const auto ipv6Gateway = interface.ipv6Gateway();
  // A gateway inside the interface's own network is already reachable. With a /24 address, one
  // that shares the first three octets needs no extra route, while one that differs in the third
  // does.
  const bool ipv4Outside = ipv4Gateway && !ipv4Address.contains(*ipv4Gateway);
  // The IPv6 address must exist as well, because it is dereferenced below as the source of the
  // route.
  const bool ipv6Outside = ipv6Gateway && ipv6Address && !ipv6Address->contains(*ipv6Gateway);

  if (ipv4Outside || ipv6Outside) {
    // One request carries both families, and only the family whose gateway lies outside is filled
    // in.
    VantrelExtras::LinkRoute route;
    if (ipv4Outside) {
      debug(logger, "v4 gateway " + ipv4Gateway->description() + " is outside subnet " +
                        ipv4Address.description() + ", adding a route first");
      route.ipv4Destination = ipv4Gateway;
      route.ipv4Source = ipv4Address.address;
    }
    if (ipv6Outside) {
      debug(logger, "v6 gateway " + ipv6Gateway->description() + " is outside subnet " +
                        ipv6Address->description() + ", adding a route first");
      route.ipv6Destination = ipv6Gateway;
      route.ipv6Source = ipv6Address->address;
    }
    // Must come before the default route: the guest kernel refuses a gateway that it has no route
    // to.
    routeAddLink(name, route);
  }
  if (!ipv4Gateway && !ipv6Gateway) debug(logger, "no gateway for " + name);
  routeAddDefault(name, VantrelExtras::DefaultRoute(ipv4Gateway, ipv6Gateway));
}

}  // namespace Vantrel
