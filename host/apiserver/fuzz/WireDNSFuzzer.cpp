// Reads arbitrary bytes as a container's query and as an upstream's reply.
// A query that reads must take the gateway's own replies to it; a reply
// that passes the checks must still pass them once cut to its question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "DNSServer/DNSBindError.h"
#include "apiserver/WireDNS.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A query for name.example TXT with id 0x1234.
const std::vector<std::uint8_t> knownQuery = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,  0,   0,
                                              0,    0,    4,    'n',  'a', 'm', 'e', 7,  'e', 'x',
                                              'a',  'm',  'p',  'l',  'e', 0,   0,   16, 0,   1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const auto parsed = apiserver::readQuery(bytes);
    require(parsed.questionEnd <= size && parsed.udpLimit >= 512);
    for (const std::uint8_t code : {0, 3})
      apiserver::checkReply(apiserver::emptyReply(bytes, parsed, code), parsed.id, bytes, parsed);
  } catch (const DNSServer::DNSBindError&) {
  }

  static const auto known = apiserver::readQuery(knownQuery);
  if (size < 2) return 0;
  try {
    apiserver::checkReply(bytes, apiserver::idOf(bytes), knownQuery, known);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto cut = apiserver::truncatedReply(bytes, known);
  require(apiserver::isTruncated(cut));
  apiserver::checkReply(cut, apiserver::idOf(bytes), knownQuery, known);
  return 0;
}
