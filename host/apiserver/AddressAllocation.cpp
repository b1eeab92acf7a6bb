/*
 * Picks a free IPv4 address for each requested network by scanning its subnet upward. The set of
 * taken addresses is rebuilt from the existing containers on each call and nothing is reserved, so
 * the caller must keep other creations out until the new container is stored.
 * ContainerService::create does this by holding its mutex across both steps; without it, two calls
 * could choose the same address.
 */
#include "apiserver/AddressAllocation.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "VantrelError/VantrelError.h"

namespace apiserver {

using ContainerResource::Attachment;

namespace {

// Returns a reference into the caller's vector, so the result must not outlive `networks`.
const ContainerResource::NetworkResource& networkNamed(
    const std::vector<ContainerResource::NetworkResource>& networks, const std::string& name) {
  const auto found = std::find_if(networks.begin(), networks.end(),
                                  [&](const auto& network) { return network.id() == name; });
  if (found == networks.end())
    throw VantrelError(VantrelError::Code::notFound, "network " + name + " not found");
  return *found;
}

}  // namespace

std::vector<Attachment> allocateAttachments(
    const std::vector<ContainerResource::AttachmentConfiguration>& configurations,
    const std::vector<ContainerResource::NetworkResource>& networks,
    const std::vector<ContainerResource::ContainerSnapshot>& existing) {
  // Keyed by network as well as address, so the same address on two networks is no conflict.
  std::set<std::pair<std::string, std::uint32_t>> taken;
  for (const auto& container : existing)
    for (const auto& attachment : container.networks)
      taken.emplace(attachment.network(), attachment.ipv4Address().address.value);

  std::vector<Attachment> attachments;
  for (const auto& configuration : configurations) {
    const auto& network = networkNamed(networks, configuration.network());
    const auto& subnet = network.status().ipv4Subnet();
    const auto gateway = network.status().ipv4Gateway();
    const std::uint32_t first = subnet.lower().value;
    const std::uint32_t last = subnet.upper().value;
    std::optional<std::uint32_t> chosen;
    // The loop stops before `last`, the broadcast address, so it never wraps.
    for (std::uint64_t candidate = std::uint64_t(first) + 1; candidate < last; ++candidate) {
      const auto address = static_cast<std::uint32_t>(candidate);
      if (address == gateway.value || taken.contains({network.id(), address})) continue;
      chosen = address;
      break;
    }
    if (!chosen)
      throw VantrelError(VantrelError::Code::invalidState,
                         "network " + network.id() + " has no free address left in " + subnet.description());
    // Recorded at once, so a second configuration on the same network gets the next free address.
    taken.emplace(network.id(), *chosen);
    const auto& options = configuration.options();
    attachments.emplace_back(network.id(), options.hostname(),
                             VantrelExtras::CIDRv4(VantrelExtras::IPv4Address(*chosen), subnet.prefix),
                             gateway, std::nullopt, options.macAddress(), options.mtu(), std::nullopt);
  }
  return attachments;
}

}  // namespace apiserver
