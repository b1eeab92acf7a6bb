// Reads arbitrary bytes as a wire-form name at every offset and as dotted
// text; whatever reads back must write back to the same name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "DNSServer/Records/DNSName.h"

using DNSServer::DNSBindError;
using DNSServer::DNSName;

namespace {

void requireRoundTrip(const DNSName& name) {
  std::vector<std::uint8_t> wire(name.size());
  if (name.appendBuffer(wire, 0) != wire.size()) std::abort();
  DNSName again;
  if (again.bindBuffer(wire, 0, 0) != wire.size() || !(again == name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> buffer(data, data + size);
  for (std::size_t offset = 0; offset < buffer.size() && offset < 64; ++offset) {
    DNSName name;
    try {
      auto next = name.bindBuffer(buffer, offset, 0);
      if (next > buffer.size()) std::abort();
    } catch (const DNSBindError&) {
      continue;
    }
    requireRoundTrip(name);
  }
  try {
    requireRoundTrip(DNSName(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const DNSBindError&) {
  }
  return 0;
}
