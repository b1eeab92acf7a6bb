// The table of `machine list` and its size texts, apart for their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Services/MachineAPIService/Client/MachineSnapshot.h"

namespace ContainerCommands {

// Bytes as "512M", "2G" or "1.5G": whole MiB below a GiB, else GiB with one
// decimal unless it is ".0".
std::string formatMemory(std::uint64_t bytes);

// Header row and one row per machine; "*" marks the default machine.
std::string machineTable(const std::vector<MachineAPIClient::MachineSnapshot>& machines,
                         const std::optional<std::string>& defaultMachine);

}  // namespace ContainerCommands
