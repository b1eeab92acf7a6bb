#include "apiserver/Subnets.h"

#include <cstdint>

#include "VantrelExtras/AddressAllocator.h"

namespace apiserver {

using VantrelExtras::AllocatorError;
using VantrelExtras::CIDRv4;
using VantrelExtras::CIDRv6;
using VantrelExtras::IPv4Address;
using VantrelExtras::Prefix;

namespace {

// A pool block by its number: the block's network address shifted right by 8.
CIDRv4 block(std::uint32_t number) {
  return CIDRv4(IPv4Address(number << 8), Prefix(24));
}

}  // namespace

bool overlaps(const CIDRv4& a, const CIDRv4& b) {
  return a.contains(b.lower()) || b.contains(a.lower());
}

bool overlaps(const CIDRv6& a, const CIDRv6& b) {
  return a.contains(b.lower()) || b.contains(a.lower());
}

std::optional<CIDRv4> freePoolSubnet(const std::vector<CIDRv4>& taken) {
  const std::uint32_t first = subnetPoolStart >> 8;
  // Rebuilt from the networks each time, so it can never drift from what the
  // store holds.
  auto allocator = VantrelExtras::UInt32::allocator(first, subnetPoolBlocks);
  for (std::uint32_t number = first; number < first + subnetPoolBlocks; ++number) {
    for (const auto& subnet : taken) {
      if (!overlaps(block(number), subnet)) continue;
      allocator->reserve(number);
      break;
    }
  }
  try {
    return block(allocator->allocate());
  } catch (const AllocatorError& error) {
    if (error.kind() == AllocatorError::Case::allocatorFull) return std::nullopt;
    throw;
  }
}

}  // namespace apiserver
