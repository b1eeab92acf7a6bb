// The platform's container networks: their records, their address blocks and,
// when the server runs as root, their bridges. The built-in network "default"
// exists from the first start; "none" stands for no network and is never one.
//
// Each network is an entity of the store over "networks" in the application
// root, written before its bridge is made and marked ready after, and marked
// deleting before its bridge is removed. A start finishes whatever a crash cut
// short: a network that is not ready loses its bridge and its record, so the
// next start has the whole network or none of it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Network.h"
#include "ContainerXPC/XPCServer.h"

namespace apiserver {

// A network as the store keeps it.
struct NetworkEntry {
  enum class State { creating, ready, deleting };

  ContainerResource::NetworkResource resource;
  // The bridge made for it; none while the server did not run as root.
  std::optional<std::string> bridge;
  State state = State::ready;

  const std::string& id() const { return resource.id(); }
};

class NetworkService {
 public:
  using ContainerLister = std::function<std::vector<ContainerResource::ContainerSnapshot>()>;

  struct Settings {
    // The built-in network's blocks; without one it gets the first free
    // block of the pool.
    std::optional<VantrelExtras::CIDRv4> defaultSubnet = std::nullopt;
    std::optional<VantrelExtras::CIDRv6> defaultSubnetV6 = std::nullopt;
    // Whether networks get bridges: the server runs as root.
    bool makeBridges = false;
  };

  static constexpr std::string_view builtinNetworkName = "default";
  static constexpr std::string_view noNetworkName = "none";
  static constexpr std::string_view plugin = "container-network-vmnet";

  // Opens the store (made when missing), finishes what a crash cut short,
  // makes the bridges that are missing and the built-in network when it is.
  NetworkService(const std::filesystem::path& appRoot, Settings settings, ContainerLister containers,
                 ContainerLog::Logger log);

  // The built-in network first, then the others by creation date.
  std::vector<ContainerResource::NetworkResource> list();
  // VantrelError: invalidArgument for a reserved name, a plugin other than
  // ours, any plugin option and blocks without room for containers; exists
  // for a name in use and for blocks that overlap another network's;
  // invalidState when the pool has no free block; internalError when the
  // bridge cannot be made (nothing is kept then).
  ContainerResource::NetworkResource create(const ContainerResource::NetworkConfiguration& configuration);
  // VantrelError notFound, invalidArgument for the built-in network,
  // invalidState while a container is configured to use it.
  void delete_(const std::string& id);

  // "networkCreate", "networkList" and "networkDelete".
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes();

 private:
  void recover();
  void ensureBuiltinNetwork();
  ContainerResource::NetworkResource createLocked(
      const ContainerResource::NetworkConfiguration& configuration);
  ContainerResource::NetworkStatus assignBlocks(const ContainerResource::NetworkConfiguration& configuration);
  void makeBridge(NetworkEntry& entry);

  Settings settings_;
  ContainerLister containers_;
  ContainerLog::Logger log_;
  std::mutex mutex_;
  ContainerPersistence::FilesystemEntityStore<NetworkEntry> store_;
};

}  // namespace apiserver

template <>
struct JSONCoding::Coding<apiserver::NetworkEntry::State>
    : JSONCoding::EnumCoding<apiserver::NetworkEntry::State> {
  using T = apiserver::NetworkEntry::State;
  static constexpr std::string_view typeName = "NetworkEntry.State";
  static constexpr std::array cases{std::pair{T::creating, std::string_view("creating")},
                                    std::pair{T::ready, std::string_view("ready")},
                                    std::pair{T::deleting, std::string_view("deleting")}};
};

template <>
struct JSONCoding::Coding<apiserver::NetworkEntry> {
  static void encode(Encoder& e, const apiserver::NetworkEntry& value);
  static apiserver::NetworkEntry decode(const Decoder& d);
};
