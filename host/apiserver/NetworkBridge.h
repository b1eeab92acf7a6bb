// The Linux side of a network of the platform: a bridge in the API server's
// network namespace that carries the network's gateway address. It bears the
// name the vmnet stand-in gives the bridge of the same subnet, so sandboxes
// attached to the network join this very bridge.
#pragma once

#include <string>

#include "ContainerResource/Network.h"

namespace apiserver {

std::string bridgeName(const ContainerResource::NetworkStatus& status);

// Makes the bridge when it is missing, gives it the gateway addresses
// (gateway/prefix length) and sets it up. Throws std::system_error.
void ensureBridge(const std::string& name, const ContainerResource::NetworkStatus& status);

// A bridge that does not exist is no error. Throws std::system_error.
void removeBridge(const std::string& name);

}  // namespace apiserver
