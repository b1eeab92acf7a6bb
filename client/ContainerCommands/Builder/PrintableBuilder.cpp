/*
 * Formats a builder snapshot as the cells of one table row.
 */
#include "ContainerCommands/Builder/PrintableBuilder.h"

namespace ContainerCommands {

std::vector<std::string> PrintableBuilder::tableRow() const {
  const auto& configuration = snapshot.configuration;
  std::string addresses;
  for (const auto& attachment : snapshot.networks) {
    if (!addresses.empty()) addresses += ",";
    addresses += attachment.ipv4Address().description();
  }
  // The order must match tableHeader(). The shift by 20 divides by 1048576 and drops the
  // remainder: 2147483648 bytes give "2048 MB".
  return {configuration.id,
          configuration.image.reference(),
          std::string(ContainerResource::rawValue(snapshot.status)),
          addresses,
          std::to_string(configuration.resources.cpus),
          std::to_string(configuration.resources.memoryInBytes >> 20) + " MB"};
}

}  // namespace ContainerCommands
