/*
 * Opens a vsock connection to a host port, polling while the connection is refused or the endpoint
 * does not exist yet. Other errors end the wait at once.
 */
#include "HostPorts.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "Vantrel/SandboxContext/RPCError.h"

namespace agent {

using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;

VantrelOS::UniqueDescriptor connectToHost(const vsock::GuestEndpoint& endpoint, std::uint32_t port,
                                          std::chrono::milliseconds limit) {
  // A steady clock keeps changes to the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      return endpoint.connect(port);
    } catch (const std::system_error& error) {
      const int code = error.code().value();
      if (code != ECONNREFUSED && code != ENOENT)
        throw RPCError(StatusCode::unavailable, "connecting to host vsock port " + std::to_string(port) +
                                                    ": " + error.code().message());
      // Checked after a failed attempt, so even a limit of zero tries once. The wait can overrun
      // by a short sleep and the last attempt.
      if (std::chrono::steady_clock::now() >= deadline)
        throw RPCError(StatusCode::deadlineExceeded,
                       "host vsock port " + std::to_string(port) + " did not accept a connection within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                           " seconds");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace agent
