/*
 * Writes an address record into a buffer the caller has already sized: the name, ten bytes of
 * fixed fields, then the address. Each step works from the offset where the name ended, and the
 * end offset is handed back for the next record.
 */
#include "DNSServer/Records/HostRecord.h"

#include <algorithm>

#include "DNSServer/Records/WireFields.h"
#include "DNSServer/Records/WireName.h"

namespace DNSServer {

template <IPAddressProtocol IP>
std::size_t HostRecord<IP>::appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const {
  const auto name = wireName(name_);
  // For example.com, 13 bytes encoded, at offset 29, e is 42; the IPv4 address then starts at 52
  // and the record ends at 56.
  const std::size_t e = name.appendBuffer(buffer, offset);
  auto require = [&](std::size_t at, std::size_t count, const char* field) {
    if (!wire::fits(buffer.size(), at, count)) throw DNSBindError::marshalFailure("HostRecord", field);
  };
  constexpr std::size_t addressSize = IPAddressTraits<IP>::size;
  require(e, 2, "type");
  wire::writeUInt16(buffer, e, std::uint16_t(type()));
  require(e + 2, 2, "class");
  wire::writeUInt16(buffer, e + 2, std::uint16_t(recordClass_));
  require(e + 4, 4, "ttl");
  wire::writeUInt32(buffer, e + 4, ttl_);
  require(e + 8, 2, "rdlength");
  wire::writeUInt16(buffer, e + 8, std::uint16_t(addressSize));
  const auto bytes = IPAddressTraits<IP>::bytes(ip_);
  require(e + 10, bytes.size(), "rdata");
  std::copy(bytes.begin(), bytes.end(), buffer.begin() + std::ptrdiff_t(e + 10));
  const std::size_t end = e + 10 + bytes.size();
  const std::size_t expected = offset + name.size() + 10 + addressSize;
  // Also catches traits whose size differs from the length of their bytes(), which would make
  // rdlength wrong.
  if (end != expected) throw DNSBindError::unexpectedOffset("HostRecord", expected, end);
  return end;
}

// The body of appendBuffer is visible only here, so a further address kind needs its own line here
// and a matching extern line in the header.
template class HostRecord<VantrelExtras::IPv4Address>;
template class HostRecord<VantrelExtras::IPv6Address>;

}  // namespace DNSServer
