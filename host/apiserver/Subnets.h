// The address blocks of the platform's networks: which blocks clash, and the
// block a network gets when it asks for none.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "VantrelExtras/CIDR.h"

namespace apiserver {

// The /24 blocks handed to networks that ask for no subnet: 192.168.64.0/24
// up to 192.168.127.0/24.
inline constexpr std::uint32_t subnetPoolStart = 0xC0A84000;
inline constexpr std::uint32_t subnetPoolBlocks = 64;

// True when the blocks share an address.
bool overlaps(const VantrelExtras::CIDRv4& a, const VantrelExtras::CIDRv4& b);
bool overlaps(const VantrelExtras::CIDRv6& a, const VantrelExtras::CIDRv6& b);

// The lowest pool block that none of `taken` overlaps; none when every block
// is taken.
std::optional<VantrelExtras::CIDRv4> freePoolSubnet(const std::vector<VantrelExtras::CIDRv4>& taken);

}  // namespace apiserver
