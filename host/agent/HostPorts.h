// Connections from the guest to the host's vsock ports.
#pragma once

#include <chrono>
#include <cstdint>

#include "VantrelOS/UniqueDescriptor.h"
#include "vsock/GuestEndpoint.h"

namespace agent {

// Connects to the host's listener on `port`, trying again while nothing
// listens there yet, for at most `limit`. Throws RPCError: deadlineExceeded
// when the port never answered, unavailable for any other failure.
VantrelOS::UniqueDescriptor connectToHost(const vsock::GuestEndpoint& endpoint, std::uint32_t port,
                                          std::chrono::milliseconds limit);

}  // namespace agent
