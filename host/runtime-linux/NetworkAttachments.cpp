/*
 * Turns the bootstrap records of a container's networks into what its sandbox needs: interfaces,
 * resolver settings and hosts entries. attachmentsOf has to come first, since it refuses a record
 * without an attachment and interfacesOf dereferences that attachment. The list it returns feeds
 * resolverOf and hostsOf, and its order matters: the first attachment provides the fallback name
 * server.
 */
#include "NetworkAttachments.h"

#include "Vantrel/VmnetNetwork.h"
#include "VantrelError/VantrelError.h"

namespace runtimelinux {

using ContainerResource::Attachment;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;

namespace {

std::string withoutFinalDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

std::vector<Attachment> attachmentsOf(const std::vector<RuntimeClient::NetworkBootstrapInfo>& networks,
                                      const ContainerResource::ContainerConfiguration& configuration) {
  std::vector<Attachment> attachments;
  for (std::size_t index = 0; index < networks.size(); ++index) {
    const auto& attachment = networks[index].attachment;
    if (!attachment)
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "network bootstrap record " + std::to_string(index) + " carries no attachment");
    // Records and configured networks are matched by position. A record past the end of the
    // configured list passes here; bootstrap refuses unequal counts before it calls this.
    if (index < configuration.networks.size() &&
        attachment->network() != configuration.networks[index].network())
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "network bootstrap record " + std::to_string(index) + " is for network " +
                             attachment->network() + ", not " + configuration.networks[index].network());
    attachments.push_back(*attachment);
  }
  return attachments;
}

std::vector<std::shared_ptr<Vantrel::Interface>> interfacesOf(
    const std::vector<RuntimeClient::NetworkBootstrapInfo>& networks) {
  std::vector<std::shared_ptr<Vantrel::Interface>> interfaces;
  for (const auto& record : networks) {
    const auto& attachment = *record.attachment;
    // A record without a mode counts as NAT and gets shared mode; a mode other than NAT gets host
    // mode.
    const auto mode =
        record.mode.value_or(ContainerResource::NetworkMode::nat) == ContainerResource::NetworkMode::nat
            ? vmnet::VMNET_SHARED_MODE
            : vmnet::VMNET_HOST_MODE;
    const CIDRv4 subnet(attachment.ipv4Address().lower(), attachment.ipv4Address().prefix);
    std::optional<CIDRv6> prefix6;
    std::optional<VantrelExtras::IPv6Address> gateway6;
    // Without an IPv6 address both stay unset. With one, the gateway is worked out from the
    // prefix, whereas the IPv4 gateway comes with the attachment.
    if (const auto& address6 = attachment.ipv6Address()) {
      prefix6 = CIDRv6(address6->lower(), address6->prefix);
      gateway6 = prefix6->gateway();
    }
    try {
      const Vantrel::VmnetNetwork network(mode, subnet, prefix6);
      interfaces.push_back(std::make_shared<Vantrel::VmnetNetwork::Interface>(
          network.reference(), attachment.ipv4Address(), attachment.ipv4Gateway(), attachment.ipv6Address(),
          gateway6, attachment.macAddress(), attachment.mtu().value_or(1500)));
    } catch (const VantrelError& error) {
      throw VantrelError(VantrelError::Code::internalError, "cannot join network " + attachment.network() +
                                                                " (" + subnet.description() +
                                                                "): " + error.message);
    }
  }
  return interfaces;
}

std::optional<Vantrel::DNS> resolverOf(const ContainerResource::ContainerConfiguration& configuration,
                                       const std::vector<Attachment>& attachments) {
  if (!configuration.dns) return std::nullopt;
  Vantrel::DNS dns;
  dns.nameservers = configuration.dns->nameservers();
  dns.domain = configuration.dns->domain();
  dns.searchDomains = configuration.dns->searchDomains();
  dns.options = configuration.dns->options();
  if (dns.nameservers.empty() && !attachments.empty())
    dns.nameservers.push_back(attachments.front().ipv4Gateway().description());
  return dns;
}

Vantrel::Hosts hostsOf(const std::string& id, const std::vector<Attachment>& attachments) {
  Vantrel::Hosts hosts = Vantrel::Hosts::defaultHosts;
  for (const auto& attachment : attachments) {
    Vantrel::Hosts::Entry entry{attachment.ipv4Address().address.description(), {}, std::nullopt};
    // For the id "web1", the host name "web1.test." gives the names "web1.test" and "web1", while
    // "web1." gives "web1" once, not twice. An empty host name leaves the id alone.
    const auto hostname = withoutFinalDot(attachment.hostname());
    if (!hostname.empty()) entry.hostnames.push_back(hostname);
    if (hostname != id) entry.hostnames.push_back(id);
    hosts.entries.push_back(std::move(entry));
  }
  return hosts;
}

}  // namespace runtimelinux
