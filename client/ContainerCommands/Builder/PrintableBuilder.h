// The builder container as one row of `builder status`.
#pragma once

#include <string>
#include <vector>

#include "ContainerResource/ContainerSnapshot.h"

namespace ContainerCommands {

struct PrintableBuilder {
  ContainerResource::ContainerSnapshot snapshot;

  static std::vector<std::string> tableHeader() { return {"ID", "IMAGE", "STATE", "IP", "CPUS", "MEMORY"}; }
  // The addresses joined by "," and the memory in whole mebibytes.
  std::vector<std::string> tableRow() const;
  std::string quietValue() const { return snapshot.configuration.id; }
};

}  // namespace ContainerCommands
