// The container a running machine lives in: the machine's own disk as its
// writable root, the machine's support files and the host user's home as
// shares, and the machine's CPU and memory settings as its limits. The
// container is made at every boot and removed at every stop; only the
// machine's bundle lasts.
#pragma once

#include <string>

#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/Filesystem.h"
#include "Services/MachineAPIService/Client/MachineBundle.h"

namespace machineapiserver {

// Where, below the shared support files, the machine's init leaves what the
// host reads back (the set-up's completion): a writable share of its own.
inline constexpr std::string_view machineStateDirectory = "sbin.machine/state";

struct MachineContainer {
  ContainerResource::ContainerConfiguration configuration;
  // The machine's disk, written in place.
  ContainerResource::Filesystem rootfs;
};

// A fresh container id for one boot: the machine's id and a random suffix.
std::string backingContainerId(const std::string& machineId);

// The host user's home is shared as the machine user's home unless the
// machine's settings say none, with the user's ids kept.
MachineContainer machineContainer(const MachineAPIClient::MachineBundle& bundle,
                                  const std::string& containerId);

}  // namespace machineapiserver
