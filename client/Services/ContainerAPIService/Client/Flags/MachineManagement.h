// The image platform of a container machine: architecture, operating system
// or a whole platform text, kept as typed.
#pragma once

#include <optional>
#include <string>

#include "Services/ContainerAPIService/Client/Flags/Arch.h"

namespace ArgumentParser {
class Declarations;
}

namespace ContainerAPIClient::Flags {

struct MachineManagement {
  // The host's own architecture by default.
  std::string arch = std::string(Arch::hostArchitecture().rawValue());
  std::string os = "linux";
  // Takes precedence over the other two.
  std::optional<std::string> platform{};

  void declare(ArgumentParser::Declarations& d);

  friend bool operator==(const MachineManagement&, const MachineManagement&) = default;
};

}  // namespace ContainerAPIClient::Flags
