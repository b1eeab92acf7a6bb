// The Linux side of a network: its bridge and the host's addresses on it.
#pragma once

#include <optional>
#include <string>

#include "VantrelExtras/CIDR.h"

namespace vmnet {

// Makes the bridge when it is missing (another process may make it at the
// same moment), gives it the host's addresses when it lacks them, and sets
// it up. Throws std::system_error with the kernel's error number.
void ensureBridge(const std::string& name, const VantrelExtras::CIDRv4& hostAddress,
                  const std::optional<VantrelExtras::CIDRv6>& hostAddress6);

}  // namespace vmnet
