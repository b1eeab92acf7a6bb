// The platform's nftables rules, through libnftables: one table of our own
// ("narvo", family inet) with a NAT chain that masquerades each shared
// network's outbound traffic. Nothing outside that table is read or changed.
#pragma once

#include <string>

namespace vmnet {

// Adds, once per tag, a rule masquerading traffic from `block` (an address
// block in CIDR notation of family "ip" or "ip6") to anywhere outside it.
// Throws std::runtime_error with nftables' own message.
void ensureMasquerade(const std::string& family, const std::string& block, const std::string& tag);

}  // namespace vmnet
