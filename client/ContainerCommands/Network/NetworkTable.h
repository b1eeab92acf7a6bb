// A network as a row of the `network list` table: its name and the subnet
// the service gave it.
#pragma once

#include <string>
#include <vector>

#include "ContainerResource/Network.h"

namespace ContainerCommands {

struct NetworkRow {
  ContainerResource::NetworkResource resource;

  static std::vector<std::string> tableHeader() { return {"NETWORK", "SUBNET"}; }
  std::vector<std::string> tableRow() const {
    return {resource.id(), resource.status().ipv4Subnet().description()};
  }
  std::string quietValue() const { return resource.id(); }
};

inline std::vector<NetworkRow> networkRows(const std::vector<ContainerResource::NetworkResource>& networks) {
  std::vector<NetworkRow> rows;
  for (const auto& network : networks) rows.push_back({network});
  return rows;
}

}  // namespace ContainerCommands
