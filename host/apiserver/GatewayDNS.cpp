#include "apiserver/GatewayDNS.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"

namespace apiserver {

using VantrelExtras::IPv4Address;

namespace {

std::string normalised(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// The host table of the moment: each answer reads the table once, so a
// change never shows half made.
class CurrentHostTable final : public DNSServer::DNSHandler {
 public:
  void set(std::shared_ptr<const DNSServer::HostTableResolver> table) { table_.store(std::move(table)); }
  std::optional<DNSServer::Message> answer(const DNSServer::Message& query) const override {
    const auto table = table_.load();
    return table ? table->answer(query) : std::nullopt;
  }

 private:
  std::atomic<std::shared_ptr<const DNSServer::HostTableResolver>> table_;
};

}  // namespace

struct GatewayDNS::Network {
  IPv4Address gateway;
  // Per container, its names and address, in the order they came.
  std::map<std::string, std::pair<std::vector<std::string>, IPv4Address>> containers;
  std::vector<std::string> order;
  std::map<std::string, IPv4Address> table;
  std::shared_ptr<CurrentHostTable> current = std::make_shared<CurrentHostTable>();
  std::jthread server;
};

GatewayDNS::GatewayDNS(Settings settings, std::shared_ptr<spdlog::logger> log)
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : spdlog::default_logger()),
      resolvers_(std::make_shared<HostResolvers>(settings_.resolvConf)) {}

GatewayDNS::~GatewayDNS() {
  std::map<std::string, std::unique_ptr<Network>> networks;
  {
    std::lock_guard lock(mutex_);
    networks.swap(networks_);
  }
  // Each server's thread is asked to stop and joined as its network goes.
}

void GatewayDNS::publish(Network& network) {
  std::map<std::string, IPv4Address> table;
  for (const auto& id : network.order) {
    const auto& [names, address] = network.containers.at(id);
    for (const auto& name : names) table.emplace(normalised(name), address);
  }
  std::erase_if(table, [](const auto& entry) { return entry.first.empty(); });
  std::shared_ptr<const DNSServer::HostTableResolver> resolver;
  try {
    resolver = std::make_shared<const DNSServer::HostTableResolver>(table, settings_.ttl);
  } catch (const std::exception& error) {
    // A name that is no DNS name: served without the table rather than not at all.
    log_->warn("the names of network with gateway {} cannot be served: {}", network.gateway.description(),
               error.what());
  }
  network.table = std::move(table);
  network.current->set(std::move(resolver));
}

void GatewayDNS::addContainer(const std::string& networkID, IPv4Address gateway,
                              const std::string& containerID, const std::vector<std::string>& names,
                              IPv4Address address) {
  std::lock_guard lock(mutex_);
  auto& slot = networks_[networkID];
  if (!slot) {
    slot = std::make_unique<Network>();
    slot->gateway = gateway;
  }
  auto& network = *slot;
  if (!network.containers.contains(containerID)) network.order.push_back(containerID);
  network.containers.insert_or_assign(containerID, std::make_pair(names, address));
  publish(network);
  if (network.server.joinable()) return;

  const std::vector<DNSServer::AnyDNSHandler> handlers{
      network.current,
      std::make_shared<ForwardingResolver>(resolvers_, std::vector<VantrelExtras::IPAddress>{gateway},
                                           settings_.upstreamTimeout)};
  auto handler = std::make_shared<DNSServer::StandardQueryValidator>(
      std::make_shared<DNSServer::CompositeResolver>(handlers));
  network.server = std::jthread(
      [handler, host = gateway.description(), port = settings_.port, log = log_](std::stop_token stop) {
        try {
          DNSServer::DNSServer(handler).run(host, port, stop);
        } catch (const std::exception& error) {
          if (!stop.stop_requested())
            log->error("the DNS server on {}:{} stopped: {}", host, port, error.what());
        }
      });
}

void GatewayDNS::removeContainer(const std::string& containerID) {
  std::unique_ptr<Network> emptied;
  std::lock_guard lock(mutex_);
  for (auto it = networks_.begin(); it != networks_.end();) {
    auto& network = *it->second;
    if (network.containers.erase(containerID) == 0) {
      ++it;
      continue;
    }
    std::erase(network.order, containerID);
    if (network.containers.empty()) {
      it = networks_.erase(it);  // Stops and joins its server.
      continue;
    }
    publish(network);
    ++it;
  }
}

std::map<std::string, IPv4Address> GatewayDNS::names(const std::string& network) const {
  std::lock_guard lock(mutex_);
  const auto found = networks_.find(network);
  return found == networks_.end() ? std::map<std::string, IPv4Address>{} : found->second->table;
}

}  // namespace apiserver
