/*
 * Keeps the network records in the store and brings the bridges into line with them. create, list
 * and delete_ take mutex_ and work on the store under it, and the route handlers only decode a
 * request, call one of these and encode the result. A new network passes from assignBlocks, which
 * picks blocks clear of the recorded ones, to a record in state creating, then to its bridge, then
 * to ready. Since the record is written ahead of the bridge and removed after it, recover can tell
 * at the next start what was left half done.
 */
#include "apiserver/NetworkService.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/NetworkBridge.h"
#include "apiserver/Subnets.h"

namespace apiserver {

namespace fs = std::filesystem;
using ContainerAPIClient::XPCKeys;
using ContainerAPIClient::XPCRoute;
using ContainerResource::NetworkConfiguration;
using ContainerResource::NetworkResource;
using ContainerResource::NetworkStatus;
using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using Code = VantrelError::Code;

namespace {

// Called while store_ is being initialised, so the sweep is over before the store opens the
// directory.
fs::path madeStoreDirectory(const fs::path& appRoot) {
  const fs::path path = appRoot / "networks";
  fs::create_directories(path);
  // A directory without a record is what a crash left while its record was
  // first written or last removed: nothing of it was ever reported.
  for (const auto& entry : fs::directory_iterator(path)) {
    std::error_code error;
    if (entry.is_directory(error) && !fs::exists(entry.path() / "entity.json", error))
      fs::remove_all(entry.path(), error);
  }
  return path;
}

// The block with its host bits cleared: 10.1.2.3/16 is 10.1.0.0/16.
CIDRv4 normalized(const CIDRv4& block) {
  return CIDRv4(block.lower(), block.prefix);
}

// The same for IPv6: fd00::5/64 is fd00::/64.
CIDRv6 normalized(const CIDRv6& block) {
  return CIDRv6(block.lower(), block.prefix);
}

// The callers catch std::exception, so the cast is what brings back the fuller description of a
// VantrelError.
std::string errorText(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const VantrelError*>(&error)) return failure->description();
  return error.what();
}

}  // namespace

// store_ is given the member log_, since the parameter has been moved from by then. This relies on
// the class declaring log_ before store_.
NetworkService::NetworkService(const fs::path& appRoot, Settings settings, ContainerLister containers,
                               ContainerLog::Logger log)
    : settings_(std::move(settings)),
      containers_(std::move(containers)),
      log_(std::move(log)),
      store_(madeStoreDirectory(appRoot), "network", log_) {
  std::lock_guard lock(mutex_);
  // Recovery comes first: a built-in network left half created would otherwise be found by
  // ensureBuiltinNetwork and taken for a finished one.
  recover();
  ensureBuiltinNetwork();
}

void NetworkService::recover() {
  for (auto entry : store_.list()) {
    if (entry.state != NetworkEntry::State::ready) {
      log_.info("removing a network whose creation or deletion was cut short",
                ContainerLog::Metadata{{"id", entry.id()}});
      // The name is recorded before the bridge is made, so the bridge may never have existed;
      // removeBridge accepts that.
      if (entry.bridge) {
        try {
          removeBridge(*entry.bridge);
        } catch (const std::system_error& error) {
          log_.error(
              "failed to remove the bridge of a network",
              ContainerLog::Metadata{{"id", entry.id()}, {"bridge", *entry.bridge}, {"error", error.what()}});
          // Keeps the record, which is the only trace of the bridge, so that the next start can
          // try again. The other networks are still handled.
          continue;
        }
      }
      store_.delete_(entry.id());
      continue;
    }
    // Without root, a ready network is kept as it is; the warning is for those that never got a
    // bridge.
    if (!settings_.makeBridges) {
      if (!entry.bridge)
        log_.warning("network bridge absent: the API server does not run as root",
                     ContainerLog::Metadata{{"id", entry.id()}});
      continue;
    }
    // Bridges do not outlive the machine's start; make them again.
    try {
      makeBridge(entry);
    } catch (const std::system_error& error) {
      // The network stays ready and listed without a working bridge, and the server goes on
      // starting.
      log_.error("failed to make the bridge of a network",
                 ContainerLog::Metadata{{"id", entry.id()}, {"error", error.what()}});
    }
  }
}

void NetworkService::ensureBuiltinNetwork() {
  // Settings matter only when the network is first made: once a record exists, changed default
  // subnets have no effect on it.
  if (store_.retrieve(std::string(builtinNetworkName))) return;
  const ContainerResource::ResourceLabels labels(
      ContainerResource::ResourceLabels::Map{{std::string(ContainerResource::ResourceLabelKeys::role),
                                              std::string(ContainerResource::ResourceRoleValues::builtin)}});
  auto configuration = [&](std::optional<CIDRv4> subnet, std::optional<CIDRv6> subnet6) {
    return NetworkConfiguration(std::string(builtinNetworkName), ContainerResource::NetworkMode::nat,
                                std::move(subnet), std::move(subnet6), labels, std::string(plugin), {});
  };
  try {
    createLocked(configuration(settings_.defaultSubnet, settings_.defaultSubnetV6));
    return;
  } catch (const std::exception& error) {
    // With no subnet configured the second attempt would be the same as the first, so the error
    // goes out through the constructor.
    if (!settings_.defaultSubnet && !settings_.defaultSubnetV6) throw;
    log_.error("the configured subnets of the built-in network cannot be used; it gets a free one",
               ContainerLog::Metadata{{"error", errorText(error)}});
  }
  // Both configured blocks are dropped, even if only one was at fault. The IPv4 block then comes
  // from the pool and there is no IPv6 block.
  createLocked(configuration(std::nullopt, std::nullopt));
}

std::vector<NetworkResource> NetworkService::list() {
  std::lock_guard lock(mutex_);
  std::vector<NetworkResource> networks;
  // Networks being created or deleted are left out, though their names and blocks remain taken.
  for (const auto& entry : store_.list())
    if (entry.state == NetworkEntry::State::ready) networks.push_back(entry.resource);
  // When exactly one of the two is built in, it sorts first. Equal creation dates keep the store's
  // order, as the sort is stable.
  std::stable_sort(networks.begin(), networks.end(), [](const auto& a, const auto& b) {
    if (a.isBuiltin() != b.isBuiltin()) return a.isBuiltin();
    return a.creationDate() < b.creationDate();
  });
  return networks;
}

NetworkResource NetworkService::create(const NetworkConfiguration& configuration) {
  // The mutex is not recursive. Code that already holds it, like the constructor, has to call
  // createLocked instead.
  std::lock_guard lock(mutex_);
  return createLocked(configuration);
}

// Expects mutex_ to be held, so that the name and the blocks checked here are still free when the
// record is written.
NetworkResource NetworkService::createLocked(const NetworkConfiguration& configuration) {
  const std::string& id = configuration.id();
  if (id == noNetworkName)
    throw VantrelError(Code::invalidArgument,
                       "network name " + id + " is reserved: it stands for no network");
  if (configuration.plugin() != plugin)
    throw VantrelError(Code::invalidArgument,
                       "network plugin " + configuration.plugin() + " is not supported");
  if (!configuration.options().empty())
    throw VantrelError(Code::invalidArgument, "network plugin " + std::string(plugin) +
                                                  " takes no option, but " +
                                                  configuration.options().begin()->first + " was given");
  // Finds records in any state: a network whose deletion failed is no longer listed, but its name
  // stays in use until a start clears it.
  if (store_.retrieve(id)) throw VantrelError(Code::exists, "network " + id + " already exists");

  // The blocks are assigned while the store has no record of this network, so it cannot collide
  // with itself.
  NetworkEntry entry{NetworkResource(configuration, assignBlocks(configuration)), std::nullopt,
                     NetworkEntry::State::creating};
  if (!settings_.makeBridges) {
    // There is no bridge to wait for, so the record is ready from the outset. It names no bridge;
    // a later start as root adds one through makeBridge.
    entry.state = NetworkEntry::State::ready;
    store_.create(entry);
    log_.warning("network bridge absent: the API server does not run as root",
                 ContainerLog::Metadata{{"id", id}});
    return entry.resource;
  }
  // The record has to name the bridge before it exists: after a crash in between, recover finds it
  // by this name.
  entry.bridge = bridgeName(entry.resource.status());
  store_.create(entry);
  try {
    makeBridge(entry);
  } catch (const std::system_error& error) {
    const std::string failure =
        "failed to create the bridge " + *entry.bridge + " of network " + id + ": " + error.what();
    if (entry.resource.isBuiltin()) {
      // The platform starts without it; every start tries the bridge again.
      log_.error(failure);
      entry.state = NetworkEntry::State::ready;
      store_.update(entry);
      return entry.resource;
    }
    // The bridge goes first. If its removal throws, delete_ is not reached and the record still
    // leads to the bridge.
    try {
      removeBridge(*entry.bridge);
      store_.delete_(id);
    } catch (const std::exception& cleanup) {
      // The record stays marked as being created; the next start removes it.
      log_.error("failed to undo a network whose bridge failed",
                 ContainerLog::Metadata{{"id", id}, {"error", errorText(cleanup)}});
    }
    // The caller gets the bridge's failure even if the undoing failed as well; that one is only
    // logged.
    throw VantrelError(Code::internalError, failure);
  }
  entry.state = NetworkEntry::State::ready;
  store_.update(entry);
  log_.info(
      "network created",
      ContainerLog::Metadata{{"id", id}, {"subnet", entry.resource.status().ipv4Subnet().description()}});
  return entry.resource;
}

NetworkStatus NetworkService::assignBlocks(const NetworkConfiguration& configuration) {
  std::vector<std::pair<std::string, CIDRv4>> taken;
  std::vector<std::pair<std::string, CIDRv6>> taken6;
  // Records in every state count, since a network half created or half deleted may still have a
  // bridge with its addresses.
  for (const auto& entry : store_.list()) {
    taken.emplace_back(entry.id(), entry.resource.status().ipv4Subnet());
    if (const auto& subnet6 = entry.resource.status().ipv6Subnet()) taken6.emplace_back(entry.id(), *subnet6);
  }

  auto chosenSubnet = [&]() -> CIDRv4 {
    if (const auto& requested = configuration.ipv4Subnet()) {
      const CIDRv4 subnet = normalized(*requested);
      // A /30 has four addresses: without the network and broadcast addresses two are left, one
      // for the gateway and one for a container. A /31 has no such room.
      if (subnet.prefix.length > 30)
        throw VantrelError(Code::invalidArgument,
                           "subnet " + requested->description() +
                               " leaves no room for containers: its prefix length must "
                               "be 30 or less");
      for (const auto& [other, block] : taken)
        if (overlaps(subnet, block))
          throw VantrelError(Code::exists, "subnet " + subnet.description() + " overlaps the subnet " +
                                               block.description() + " of network " + other);
      return subnet;
    }
    std::vector<CIDRv4> blocks;
    for (const auto& [other, block] : taken) blocks.push_back(block);
    const auto free = freePoolSubnet(blocks);
    if (!free)
      throw VantrelError(Code::invalidState, "no free subnet left for network " + configuration.id() +
                                                 "; give it one with --subnet");
    return *free;
  };
  const CIDRv4 subnet = chosenSubnet();

  std::optional<CIDRv6> subnet6;
  // An IPv6 block is given only on request; there is no pool to fall back on as for IPv4.
  if (const auto& requested = configuration.ipv6Subnet()) {
    subnet6 = normalized(*requested);
    // A /127 has two addresses, the block's first and the gateway after it, which leaves none for
    // a container.
    if (subnet6->prefix.length > 126)
      throw VantrelError(Code::invalidArgument, "IPv6 prefix " + requested->description() +
                                                    " leaves no room for containers: its length must be 126 "
                                                    "or less");
    for (const auto& [other, block] : taken6)
      if (overlaps(*subnet6, block))
        throw VantrelError(Code::exists, "IPv6 prefix " + subnet6->description() + " overlaps the prefix " +
                                             block.description() + " of network " + other);
  }
  return NetworkStatus(subnet, subnet.gateway(), subnet6);
}

void NetworkService::makeBridge(NetworkEntry& entry) {
  // Holds for a network created while the server did not run as root. The name is stored before
  // the bridge is made, as in createLocked, where it is already set and nothing is written here.
  if (!entry.bridge) {
    entry.bridge = bridgeName(entry.resource.status());
    store_.update(entry);
  }
  ensureBridge(*entry.bridge, entry.resource.status());
}

void NetworkService::delete_(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto entry = store_.retrieve(id);
  // A network whose earlier deletion failed halfway is reported as not found, in keeping with
  // list().
  if (!entry || entry->state != NetworkEntry::State::ready)
    throw VantrelError(Code::notFound, "network " + id + " not found");
  if (entry->resource.isBuiltin())
    throw VantrelError(Code::invalidArgument, "cannot delete a builtin network: " + id);
  std::vector<std::string> users;
  // Called with mutex_ held, so the lister must not call back into this service. What counts is
  // the configuration alone, whether or not the container is running.
  for (const auto& container : containers_()) {
    const auto& networks = container.configuration.networks;
    if (std::any_of(networks.begin(), networks.end(),
                    [&](const auto& attachment) { return attachment.network() == id; }))
      users.push_back(container.id());
  }
  if (!users.empty()) {
    std::string names;
    for (const auto& user : users) names += (names.empty() ? "" : ", ") + user;
    throw VantrelError(Code::invalidState, "network " + id + " is in use by container(s) " + names);
  }

  // From here on the deletion is not taken back: whatever fails or crashes below, the next start
  // sees the mark and finishes the work.
  entry->state = NetworkEntry::State::deleting;
  store_.update(*entry);
  if (entry->bridge) {
    try {
      removeBridge(*entry->bridge);
    } catch (const std::system_error& error) {
      // Marked deleting, the network is no longer listed; the next start
      // tries its bridge again.
      throw VantrelError(Code::internalError, "failed to remove the bridge " + *entry->bridge +
                                                  " of network " + id + ": " + error.what());
    }
  }
  store_.delete_(id);
  log_.info("network deleted", ContainerLog::Metadata{{"id", id}});
}

// The handlers capture this, so the service must outlive the server that uses them.
std::map<std::string, XPCServer::RouteHandler> NetworkService::routes() {
  std::map<std::string, XPCServer::RouteHandler> routes;
  routes[std::string(XPCRoute::networkCreate)] = XPCServer::route([this](const XPCMessage& request) {
    const auto data = request.dataNoCopy(XPCKeys::networkConfig);
    if (!data) throw VantrelError(Code::invalidArgument, "network configuration not received");
    const auto configuration = ContainerAPIClient::decodeJSON<NetworkConfiguration>(*data);
    // The separate id is optional, but if sent it must agree with the configuration, whose name is
    // the one used.
    if (const auto id = request.string(XPCKeys::networkId); id && *id != configuration.id())
      throw VantrelError(
          Code::invalidArgument,
          "network id " + *id + " differs from the configuration's name " + configuration.id());
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::networkResource, create(configuration));
    return reply;
  });
  routes[std::string(XPCRoute::networkList)] = XPCServer::route([this](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::networkResources, list());
    return reply;
  });
  routes[std::string(XPCRoute::networkDelete)] = XPCServer::route([this](const XPCMessage& request) {
    const auto id = request.string(XPCKeys::networkId);
    if (!id) throw VantrelError(Code::invalidArgument, "network id not received");
    delete_(*id);
    return request.reply();
  });
  return routes;
}

}  // namespace apiserver

using apiserver::NetworkEntry;

// These keys are the format of the records on disk, so a change here or in decode affects networks
// already stored. A missing bridge is left out.
void JSONCoding::Coding<NetworkEntry>::encode(Encoder& e, const NetworkEntry& value) {
  e.encode("resource", value.resource);
  e.encodeIfPresent("bridge", value.bridge);
  e.encode("state", value.state);
}

NetworkEntry JSONCoding::Coding<NetworkEntry>::decode(const Decoder& d) {
  d.requireObject();
  // The values follow the order of the struct's members. The state is required: a record without
  // one is not taken as ready, despite the member's default.
  return NetworkEntry{d.decode<ContainerResource::NetworkResource>("resource"),
                      d.decodeIfPresent<std::string>("bridge"), d.decode<NetworkEntry::State>("state")};
}
