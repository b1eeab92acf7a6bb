// The network interfaces of a sandbox: veth pairs whose guest ends live in
// the sandbox's network namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox/NetworkDevice.h"

namespace sandbox {

struct VethPlan {
  std::string hostName;   // in the caller's namespace, joined to `bridge`
  std::string guestName;  // "eth<n>" in the sandbox
  std::string bridge;
  VZMACAddress macAddress;
  GuestInterfaceSettings settings;
};

// Makes every pair with its guest end in the network namespace of `pid`, puts
// the host end into its bridge and up, and gives the guest end its hardware
// address, MTU and addresses. The first interface also gets the default
// routes through its gateways (a gateway outside the subnet is reached
// through a route to it first); a guest has one default route per family.
// Throws std::system_error.
void attachInterfaces(pid_t pid, const std::vector<VethPlan>& plans);

// Removes the host ends that still exist (the kernel removes a pair with the
// namespace of its guest end). Throws nothing.
void removeHostLinks(const std::vector<std::string>& names);

}  // namespace sandbox
