// The volume and network operations of the facade: listing as display
// records, create, delete, and the prunes that keep what containers use.
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/NetworkClient.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"

namespace ContainerService {

namespace {

using ContainerAPIClient::ClientVolume;
using ContainerAPIClient::NetworkClient;

NetworkClient networkClient() {
  return NetworkClient(NetworkClient::defaultServiceIdentifier);
}

std::vector<ContainerResource::ContainerSnapshot> allContainers() {
  return ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all);
}

// Leading, trailing and doubled slashes leave no empty parts: "/a//b/" gives "a" and "b".
std::vector<std::string> splitDroppingEmpty(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::vector<Tarnwick::VolumeRecord> listVolumes() {
  std::vector<Tarnwick::VolumeRecord> records;
  for (const auto& configuration : ClientVolume::list()) records.emplace_back(configuration);
  return records;
}

void createVolume(const std::string& name, const std::optional<std::string>& size) {
  try {
    std::map<std::string, std::string> options;
    // An empty size is treated like none, so the option is left out instead of being sent blank.
    if (size && !size->empty()) options["size"] = *size;
    ClientVolume::create(name, "local", options, {});
  } catch (...) {
    throw CLIError::wrap("create volume " + name, std::current_exception());
  }
}

void deleteVolume(const std::string& name) {
  try {
    ClientVolume::delete_(name);
  } catch (...) {
    throw CLIError::wrap("delete volume " + name, std::current_exception());
  }
}

// Derives volume names from mount sources, for pruneVolumes() to keep. The name is the path
// component after the last "volumes", provided the path ends in an .img file:
// "/r/volumes/data/disk.img" gives "data", while "/home/me/src" gives nothing.
std::set<std::string> usedVolumeNames(const std::vector<ContainerResource::ContainerSnapshot>& snapshots) {
  std::set<std::string> names;
  for (const auto& snapshot : snapshots) {
    for (const auto& mount : snapshot.configuration.mounts) {
      const auto parts = splitDroppingEmpty(mount.source);
      const auto last = std::find(parts.rbegin(), parts.rend(), "volumes");
      // base() of a reverse iterator points one past the match, which is the name's place; it
      // equals end() when "volumes" is the last component.
      if (last == parts.rend() || last.base() == parts.end()) continue;
      const auto& final = parts.back();
      // The length is tested first because size() - 4 would wrap around for a shorter name.
      if (final.size() < 4 || final.compare(final.size() - 4, 4, ".img") != 0) continue;
      names.insert(*last.base());
    }
  }
  return names;
}

void pruneVolumes() {
  // The names in use are gathered before anything is deleted; if the containers cannot be listed,
  // the exception leaves with no volume touched.
  const auto used = usedVolumeNames(allContainers());
  for (const auto& volume : ClientVolume::list()) {
    if (used.contains(volume.name)) continue;
    // A volume that cannot be deleted is passed over, and the prune goes on with the next without
    // reporting it.
    try {
      ClientVolume::delete_(volume.name);
    } catch (const std::exception&) {
    }
  }
}

std::vector<Tarnwick::NetworkRecord> listNetworks() {
  std::vector<Tarnwick::NetworkRecord> records;
  for (const auto& resource : networkClient().list()) records.emplace_back(resource);
  return records;
}

void createNetwork(const std::string& name, const std::optional<std::string>& subnet, bool internal) {
  try {
    std::optional<VantrelExtras::CIDRv4> requested;
    // Parsing happens inside the try block, so an error from a malformed subnet is wrapped with
    // the network's name like one from the service. An empty subnet counts as none requested.
    if (subnet && !subnet->empty()) requested = VantrelExtras::CIDRv4(*subnet);
    const ContainerResource::NetworkConfiguration configuration(
        name, internal ? ContainerResource::NetworkMode::hostOnly : ContainerResource::NetworkMode::nat,
        requested, std::nullopt, ContainerResource::ResourceLabels(),
        std::string(ContainerResource::NetworkConfiguration::defaultPlugin), {});
    networkClient().create(configuration);
  } catch (const CLIError&) {
    // An error that is already a CLIError passes unchanged, so it is not wrapped a second time.
    throw;
  } catch (...) {
    throw CLIError::wrap("create network " + name, std::current_exception());
  }
}

void deleteNetwork(const std::string& id) {
  try {
    networkClient().delete_(id);
  } catch (...) {
    throw CLIError::wrap("delete network " + id, std::current_exception());
  }
}

void pruneNetworks() {
  // The networks that containers refer to are collected first, so a failed listing ends the prune
  // before any deletion. They are matched by network id below.
  std::set<std::string> attached;
  for (const auto& snapshot : allContainers())
    for (const auto& attachment : snapshot.configuration.networks) attached.insert(attachment.network());
  for (const auto& network : networkClient().list()) {
    // Built-in networks are kept even when no container is attached to them.
    if (network.isBuiltin() || attached.contains(network.id())) continue;
    try {
      networkClient().delete_(network.id());
    } catch (const std::exception&) {
    }
  }
}

}  // namespace ContainerService
