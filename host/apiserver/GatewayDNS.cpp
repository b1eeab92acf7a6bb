/*
 * Runs a DNS server over UDP and TCP on the gateway address of each network that has containers.
 * Adding or removing a container rebuilds that network's name table and swaps it in while the
 * servers run. A query is first put to the table; what it leaves unanswered goes to a forwarder,
 * which replies itself for a container's name and passes other names to the host's resolvers. The
 * mutex guards the networks, while the server threads read the table through an atomic pointer and
 * never take it.
 */
#include "apiserver/GatewayDNS.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "DNSServer/DNSServer.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "apiserver/WireDNS.h"

namespace apiserver {

using VantrelExtras::IPv4Address;

namespace {

// Drops one trailing dot and lowers the case, so "Web." and "web" become the same key. The
// unsigned char matters: tolower is undefined for negative values.
std::string normalised(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// The host table of the moment: each answer reads the table once, so a
// change never shows half made. It answers address questions; the
// questions of other types go on to the forwarder below.
class CurrentHostTable final : public DNSServer::DNSHandler {
 public:
  void set(std::shared_ptr<const DNSServer::HostTableResolver> table) { table_.store(std::move(table)); }
  std::optional<DNSServer::Message> answer(const DNSServer::Message& query) const override {
    // The loaded pointer keeps this table alive until the answer is made, even if set() replaces
    // it meanwhile. With no table set, nullopt sends the question on to the forwarder.
    const auto table = table_.load();
    if (!table || query.questions.empty()) return std::nullopt;
    const auto type = query.questions.front().type;
    if (type != DNSServer::ResourceRecordType::host && type != DNSServer::ResourceRecordType::host6)
      return std::nullopt;
    return table->answer(query);
  }
  bool holds(const std::vector<std::string>& labels) const {
    const auto table = table_.load();
    if (!table) return false;
    // Labels from the wire may not form a valid DNSName, whose constructor then throws; such a
    // name counts as not held and goes to the host's resolvers.
    try {
      return table->hosts4().contains(DNSServer::DNSName(labels));
    } catch (const DNSServer::DNSBindError&) {
      return false;  // No name a container could hold.
    }
  }

 private:
  std::atomic<std::shared_ptr<const DNSServer::HostTableResolver>> table_;
};

// What the host table leaves: a container's name has no records of the type
// asked for, and the gateway says so itself; every other name goes to the
// host's resolvers.
class LocalNamesFirst final : public DNSServer::WireForwarder {
 public:
  LocalNamesFirst(std::shared_ptr<const CurrentHostTable> local,
                  std::shared_ptr<const ForwardingResolver> hosts)
      : local_(std::move(local)), hosts_(std::move(hosts)) {}
  std::vector<std::uint8_t> forward(std::span<const std::uint8_t> query,
                                    DNSServer::Transport transport) const override {
    const auto parsed = readQuery(query);
    // Asked for a type other than an address, a container's name gets an empty reply here, so
    // names of local containers do not reach the host's resolvers.
    if (local_->holds(parsed.labels)) return emptyReply(query, parsed, 0);
    return hosts_->forward(query, parsed, transport);
  }

 private:
  std::shared_ptr<const CurrentHostTable> local_;
  std::shared_ptr<const ForwardingResolver> hosts_;
};

}  // namespace

struct GatewayDNS::Network {
  IPv4Address gateway;
  // Per container, its names and address, in the order they came.
  std::map<std::string, std::pair<std::vector<std::string>, IPv4Address>> containers;
  // The map sorts by container id, so the order of arrival is kept apart; publish() needs it to
  // settle duplicate names. Both must hold the same ids, or at() in publish() throws.
  std::vector<std::string> order;
  std::map<std::string, IPv4Address> table;
  std::shared_ptr<CurrentHostTable> current = std::make_shared<CurrentHostTable>();
  std::jthread udpServer;
  std::jthread tcpServer;
};

// The resolver path is read from settings_, since the parameter has been moved from by then. One
// HostResolvers serves all networks, and a null log falls back to spdlog's default logger.
GatewayDNS::GatewayDNS(Settings settings, std::shared_ptr<spdlog::logger> log)
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : spdlog::default_logger()),
      resolvers_(std::make_shared<HostResolvers>(settings_.resolvConf)) {}

GatewayDNS::~GatewayDNS() {
  std::map<std::string, std::unique_ptr<Network>> networks;
  {
    // The networks are moved out under the lock and destroyed after it is released, so the joins
    // do not happen while holding it.
    std::lock_guard lock(mutex_);
    networks.swap(networks_);
  }
  // Each server's thread is asked to stop and joined as its network goes.
}

void GatewayDNS::publish(Network& network) {
  std::map<std::string, IPv4Address> table;
  for (const auto& id : network.order) {
    const auto& [names, address] = network.containers.at(id);
    // emplace does not overwrite, so the container that came first keeps a name. If A and then B
    // both use "web", it resolves to A's address; once A is removed, the next publish gives it to
    // B.
    for (const auto& name : names) table.emplace(normalised(name), address);
  }
  // An empty name, or a lone "." after normalising, would leave an empty key.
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
  // After a failure above the pointer is null, which replaces the old table too: queries then go
  // on to the host's resolvers.
  network.current->set(std::move(resolver));
}

void GatewayDNS::addContainer(const std::string& networkID, IPv4Address gateway,
                              const std::string& containerID, const std::vector<std::string>& names,
                              IPv4Address address) {
  std::lock_guard lock(mutex_);
  auto& slot = networks_[networkID];
  if (!slot) {
    slot = std::make_unique<Network>();
    // The gateway is taken from the first container of a network; later calls for the same network
    // do not change it.
    slot->gateway = gateway;
  }
  auto& network = *slot;
  // A container added again keeps its place in the order while its names and address are replaced.
  if (!network.containers.contains(containerID)) network.order.push_back(containerID);
  network.containers.insert_or_assign(containerID, std::make_pair(names, address));
  publish(network);
  // The table is published before this check, so a first query already finds it. A thread stays
  // joinable until it is joined, so the servers are started once per Network and later calls end
  // here.
  if (network.udpServer.joinable()) return;

  DNSServer::DNSServer server(std::make_shared<DNSServer::StandardQueryValidator>(network.current));
  server.forwarder = std::make_shared<LocalNamesFirst>(
      network.current,
      std::make_shared<ForwardingResolver>(resolvers_, std::vector<VantrelExtras::IPAddress>{gateway},
                                           settings_.upstreamTimeout, 53, log_));
  const auto host = gateway.description();
  // The threads work on copies of the server, address and logger, so they use no reference to the
  // network or to this object.
  const auto serve = [server, host, port = settings_.port, log = log_](const char* transport, auto run) {
    return std::jthread([=](std::stop_token stop) {
      try {
        run(server, host, port, stop);
      } catch (const std::exception& error) {
        // An exception leaving a thread would end the whole process, so it is caught here; once a
        // stop was asked for, it is not logged.
        if (!stop.stop_requested())
          log->error("the DNS server on {}:{}/{} stopped: {}", host, port, transport, error.what());
      }
    });
  };
  network.udpServer = serve("udp", [](const DNSServer::DNSServer& dns, const std::string& address, int port,
                                      std::stop_token stop) { dns.run(address, port, stop); });
  network.tcpServer = serve("tcp", [limits = settings_.streamLimits](
                                       const DNSServer::DNSServer& dns, const std::string& address, int port,
                                       std::stop_token stop) { dns.runTCP(address, port, stop, limits); });
}

void GatewayDNS::removeContainer(const std::string& containerID) {
  std::unique_ptr<Network> emptied;
  std::lock_guard lock(mutex_);
  // The search covers all networks, since a container may be on several. Where others remain, the
  // table is rebuilt, which may pass a shared name to the next container in order.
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
  // Returns a copy made under the lock, with names in their normalised form; an unknown network
  // gives an empty map.
  return found == networks_.end() ? std::map<std::string, IPv4Address>{} : found->second->table;
}

}  // namespace apiserver
