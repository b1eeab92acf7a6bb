/*
 * Ties port forwarding and gateway names to a container's start and stop. started() builds the
 * forwarder first, then adds the names, and stores the forwarder under the container's id last;
 * stopped() takes it out by the same id and then removes the names. The mutex guards only the map,
 * so slow work on a forwarder is done outside it.
 */
#include "apiserver/PlatformNetworking.h"

#include "VantrelError/VantrelError.h"
#include "apiserver/NetworkService.h"

namespace apiserver {

std::vector<RuntimeClient::NetworkBootstrapInfo> networkBootstrapInfos(
    const ContainerResource::ContainerSnapshot& container,
    const std::vector<ContainerResource::NetworkResource>& networks) {
  std::vector<RuntimeClient::NetworkBootstrapInfo> infos;
  for (const auto& attachment : container.networks) {
    // Stays empty when no listed network has the attachment's id; the attachment is still passed
    // on.
    std::optional<ContainerResource::NetworkMode> mode;
    for (const auto& network : networks)
      if (network.id() == attachment.network()) mode = network.configuration().mode();
    infos.emplace_back(std::string(NetworkService::plugin), attachment, mode);
  }
  return infos;
}

PlatformNetworking::PlatformNetworking(GatewayDNS::Settings dns, ContainerLog::Logger log)
    : log_(std::move(log)), dns_(std::move(dns)) {}

void PlatformNetworking::started(const ContainerResource::ContainerSnapshot& container) {
  const auto& id = container.configuration.id;
  const auto& ports = container.configuration.publishedPorts;
  std::unique_ptr<PortForwarder> forwarder;
  // Stays null for a container without published ports. Making it here, before any name is added,
  // means a port that cannot be bound leaves no names behind.
  if (!ports.empty()) {
    if (container.networks.empty())
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "container " + id + " publishes ports but joins no network");
    forwarder = std::make_unique<PortForwarder>(ports, container.networks.front().ipv4Address().address);
  }
  for (const auto& attachment : container.networks) {
    std::vector<std::string> names{id};
    if (!attachment.hostname().empty()) names.push_back(attachment.hostname());
    dns_.addContainer(attachment.network(), attachment.ipv4Gateway(), id, names,
                      attachment.ipv4Address().address);
  }
  // Declared before the lock so that it is destroyed after the lock is released: ending an earlier
  // forwarder joins its thread and waits for its relays.
  std::unique_ptr<PortForwarder> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = forwarders_[id];
  replaced = std::exchange(slot, std::move(forwarder));
}

void PlatformNetworking::stopped(const ContainerResource::ContainerSnapshot& container) noexcept {
  const auto& id = container.configuration.id;
  std::unique_ptr<PortForwarder> forwarder;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = forwarders_.find(id); found != forwarders_.end()) {
      forwarder = std::move(found->second);
      forwarders_.erase(found);
    }
  }
  // Ends the forwarding outside the lock, so that other containers' starts and stops need not wait
  // for it.
  forwarder.reset();
  try {
    // This method is noexcept, so an exception leaving it would end the process; a failure here is
    // logged instead.
    dns_.removeContainer(id);
  } catch (const std::exception& error) {
    log_.error("failed to take a container's names off its networks",
               ContainerLog::Metadata{{"id", id}, {"error", std::string(error.what())}});
  }
}

}  // namespace apiserver
