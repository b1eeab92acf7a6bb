// The Copy call: file data or a directory archive (pax, gzip) on a vsock
// connection to the host's port, progress and failures as responses.
#pragma once

#include <functional>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "vsock/GuestEndpoint.h"

namespace agent {

// Runs one copy, sending METADATA (copy out), COMPLETE, or one response
// whose error tells why the copy failed. Never throws.
void runCopy(const vsock::GuestEndpoint& endpoint,
             const com::veduv::vantrel::sandbox::v3::CopyRequest& request,
             const std::function<void(const com::veduv::vantrel::sandbox::v3::CopyResponse&)>& send);

}  // namespace agent
