// A volume as a row of the `volume list` table: name, type (named or
// anonymous), driver and driver options ("key=value" sorted by key, joined
// by ",").
#pragma once

#include <string>
#include <vector>

#include "ContainerResource/Volume.h"

namespace ContainerCommands {

struct VolumeRow {
  ContainerResource::VolumeResource resource;

  static std::vector<std::string> tableHeader() { return {"NAME", "TYPE", "DRIVER", "OPTIONS"}; }
  std::vector<std::string> tableRow() const {
    const auto& configuration = resource.configuration();
    std::string options;
    for (const auto& [key, value] : configuration.options)
      options += (options.empty() ? "" : ",") + key + "=" + value;
    return {resource.name(), resource.isAnonymous() ? "anonymous" : "named", configuration.driver, options};
  }
  std::string quietValue() const { return resource.name(); }
};

}  // namespace ContainerCommands
