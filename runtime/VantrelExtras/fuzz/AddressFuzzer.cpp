// Parses arbitrary text as every address and block kind: a parse either
// fails with the kind's own error or gives a value whose printed form reads
// back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VantrelExtras/CIDR.h"
#include "VantrelExtras/MACAddress.h"

using namespace VantrelExtras;

namespace {

template <class T>
void requireRoundTrip(std::string_view text) {
  try {
    T value(text);
    if (!(T(value.description()) == value)) std::abort();
  } catch (const AddressError&) {
  } catch (const CIDRError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  requireRoundTrip<IPv4Address>(text);
  requireRoundTrip<IPv6Address>(text);
  requireRoundTrip<IPAddress>(text);
  requireRoundTrip<MACAddress>(text);
  requireRoundTrip<CIDRv4>(text);
  requireRoundTrip<CIDRv6>(text);
  requireRoundTrip<CIDR>(text);
  return 0;
}
