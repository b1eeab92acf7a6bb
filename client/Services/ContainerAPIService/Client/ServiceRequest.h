// One request to the API server over a connection of its own, dropped once
// the reply is in: the way the clients without state talk to the server.
#pragma once

#include <chrono>
#include <optional>

#include "ContainerXPC/XPCClient.h"
#include "ContainerXPC/XPCMessage.h"

namespace ContainerAPIClient {

ContainerXPC::XPCMessage sendToAPIServer(
    const ContainerXPC::XPCMessage& request,
    std::optional<std::chrono::nanoseconds> responseTimeout = std::nullopt);

}  // namespace ContainerAPIClient
