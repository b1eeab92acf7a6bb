// A container as a row of every table of containers in the command tree:
// "ID", "IMAGE", "OS", "ARCH", "STATE", "IP", "CPUS", "MEMORY", "STARTED",
// and its id alone in quiet mode.
#pragma once

#include <string>
#include <vector>

#include "ContainerResource/ManagedContainer.h"

namespace ContainerCommands {

struct ContainerRow {
  ContainerResource::ManagedContainer container;

  static std::vector<std::string> tableHeader() {
    return {"ID", "IMAGE", "OS", "ARCH", "STATE", "IP", "CPUS", "MEMORY", "STARTED"};
  }
  // The addresses of every attachment as "a.b.c.d/len", joined by ","; the
  // memory in whole mebibytes, labelled " MB"; the start in UTC to the
  // second ("2024-05-01T10:20:30Z"), empty when it never started.
  std::vector<std::string> tableRow() const;
  std::string quietValue() const { return container.id(); }
};

}  // namespace ContainerCommands
