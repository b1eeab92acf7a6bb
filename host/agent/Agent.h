// The agent as the guest's first process: it prepares the guest's own
// filesystems, then serves the guest-agent service on vsock port 1024, on
// every connection the host opens, until the guest ends.
#pragma once

#include <string>

namespace agent {

inline constexpr std::uint32_t agentPort = 1024;

// Never returns unless the agent cannot serve at all (then: an exit status).
int runAgent(const std::string& logLevel);

}  // namespace agent
