/*
 * Encodes and decodes the routing netlink records field by field, and looks up the address and
 * statistics among a link's attributes. The order of the chained calls is the wire layout, so a
 * record's bindBuffer must name the same fields in the same order as its appendBuffer. Each of
 * these methods takes a start offset and returns the one its writer or reader reached, which lets
 * a caller lay records one after another.
 */
#include "VantrelNetlink/NetlinkMessages.h"

#include <random>

namespace VantrelNetlink {

using VantrelExtras::FieldReader;
using VantrelExtras::FieldWriter;

// Each thread seeds its own generator on first use, so concurrent callers need no lock. Both
// bounds are inclusive, which leaves 0xFFFFFFFF as the one value never drawn.
std::uint32_t randomSequenceNumber() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 0xFFFFFFFEu)(generator);
}

// Two default-made headers differ in seq, and so compare unequal except by chance. Decoding into
// one overwrites the drawn number.
NetlinkMessageHeader::NetlinkMessageHeader() : seq(randomSequenceNumber()) {}

// The fields take 4 + 2 + 2 + 4 + 4 = 16 bytes, matching size. len goes out as stored, so the
// caller must have set the final length before encoding.
std::ptrdiff_t NetlinkMessageHeader::appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
  return FieldWriter(bytes, offset, "NetlinkMessageHeader")
      .write("len", len)
      .write("type", type)
      .write("flags", flags)
      .write("seq", seq)
      .write("pid", pid)
      .offset();
}

std::ptrdiff_t NetlinkMessageHeader::bindBuffer(const Bytes& bytes, std::ptrdiff_t offset) {
  return FieldReader(bytes, offset, "NetlinkMessageHeader")
      .read("len", len)
      .read("type", type)
      .read("flags", flags)
      .read("seq", seq)
      .read("pid", pid)
      .offset();
}

std::string NetlinkMessageHeader::description() const {
  return "NetlinkMessageHeader(len: " + std::to_string(len) + ", type: " + std::to_string(type) +
         ", flags: " + std::to_string(flags) + ", seq: " + std::to_string(seq) +
         ", pid: " + std::to_string(pid) + ")";
}

// The pad byte is written too: it keeps type at byte 2 and index at byte 4, for 1 + 1 + 2 + 4 + 4
// + 4 = 16 bytes.
std::ptrdiff_t InterfaceInfo::appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
  return FieldWriter(bytes, offset, "InterfaceInfo")
      .write("family", family)
      .write("_pad", _pad)
      .write("type", type)
      .write("index", index)
      .write("flags", flags)
      .write("change", change)
      .offset();
}

std::ptrdiff_t InterfaceInfo::bindBuffer(const Bytes& bytes, std::ptrdiff_t offset) {
  return FieldReader(bytes, offset, "InterfaceInfo")
      .read("family", family)
      .read("_pad", _pad)
      .read("type", type)
      .read("index", index)
      .read("flags", flags)
      .read("change", change)
      .offset();
}

// std::to_string takes the one-byte fields as int, so they print as numbers: a family of 2 appears
// as "2", not as a control character.
std::string InterfaceInfo::description() const {
  return "InterfaceInfo(family: " + std::to_string(family) + ", _pad: " + std::to_string(_pad) +
         ", type: " + std::to_string(type) + ", index: " + std::to_string(index) +
         ", flags: " + std::to_string(flags) + ", change: " + std::to_string(change) + ")";
}

// Four one-byte fields and a four-byte index make the 8 bytes of size.
std::ptrdiff_t AddressInfo::appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
  return FieldWriter(bytes, offset, "AddressInfo")
      .write("family", family)
      .write("prefixLength", prefixLength)
      .write("flags", flags)
      .write("scope", scope)
      .write("index", index)
      .offset();
}

std::ptrdiff_t AddressInfo::bindBuffer(const Bytes& bytes, std::ptrdiff_t offset) {
  return FieldReader(bytes, offset, "AddressInfo")
      .read("family", family)
      .read("prefixLength", prefixLength)
      .read("flags", flags)
      .read("scope", scope)
      .read("index", index)
      .offset();
}

std::string AddressInfo::description() const {
  return "AddressInfo(family: " + std::to_string(family) + ", prefixLength: " + std::to_string(prefixLength) +
         ", flags: " + std::to_string(flags) + ", scope: " + std::to_string(scope) +
         ", index: " + std::to_string(index) + ")";
}

// Eight one-byte fields come before the four-byte flags, so flags starts at byte 8 and the record
// ends at 12.
std::ptrdiff_t RouteInfo::appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
  return FieldWriter(bytes, offset, "RouteInfo")
      .write("family", family)
      .write("dstLen", dstLen)
      .write("srcLen", srcLen)
      .write("tos", tos)
      .write("table", table)
      .write("proto", proto)
      .write("scope", scope)
      .write("type", type)
      .write("flags", flags)
      .offset();
}

// Writes the four header bytes only. The attribute's data, and the zero to three bytes that pad it
// to a multiple of 4, are left to the caller.
std::ptrdiff_t RTAttribute::appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
  return FieldWriter(bytes, offset, "RTAttribute").write("len", len).write("type", type).offset();
}

std::ptrdiff_t RTAttribute::bindBuffer(const Bytes& bytes, std::ptrdiff_t offset) {
  return FieldReader(bytes, offset, "RTAttribute").read("len", len).read("type", type).offset();
}

// The one list of counters that both encoding and decoding expand, so the two cannot drift apart.
// Its order is the wire order: moving an entry shifts the counters after it. There are 23 entries
// of 8 bytes, which gives the 184 of size.
#define NARVO_STATISTICS_FIELDS(apply)                                                                \
  apply(rxPackets) apply(txPackets) apply(rxBytes) apply(txBytes) apply(rxErrors) apply(txErrors)     \
      apply(rxDropped) apply(txDropped) apply(multicast) apply(collisions) apply(rxLengthErrors)      \
          apply(rxOverErrors) apply(rxCrcErrors) apply(rxFrameErrors) apply(rxFifoErrors)             \
              apply(rxMissedErrors) apply(txAbortedErrors) apply(txCarrierErrors) apply(txFifoErrors) \
                  apply(txHeartbeatErrors) apply(txWindowErrors) apply(rxCompressed) apply(txCompressed)

std::ptrdiff_t LinkStatistics64::appendBuffer(Bytes& bytes, std::ptrdiff_t offset) const {
  FieldWriter writer(bytes, offset, "LinkStatistics64");
// Expands an entry such as rxPackets to writer.write("rxPackets", rxPackets); the # turns the
// member's name into the field label.
#define NARVO_WRITE(name) writer.write(#name, name);
  NARVO_STATISTICS_FIELDS(NARVO_WRITE)
#undef NARVO_WRITE
  return writer.offset();
}

std::ptrdiff_t LinkStatistics64::bindBuffer(const Bytes& bytes, std::ptrdiff_t offset) {
  FieldReader reader(bytes, offset, "LinkStatistics64");
#define NARVO_READ(name) reader.read(#name, name);
  NARVO_STATISTICS_FIELDS(NARVO_READ)
#undef NARVO_READ
  return reader.offset();
}

// Returns a copy of the first match. The length is not checked, so a caller that needs six bytes
// must test for them.
std::optional<Bytes> LinkResponse::address() const {
  for (const auto& attribute : attrDatas_)
    if (attribute.attribute.type == Constants::IFLA_ADDRESS) return attribute.data;
  return std::nullopt;
}

std::optional<LinkStatistics64> LinkResponse::getStatistics() const {
  for (const auto& attribute : attrDatas_) {
    if (attribute.attribute.type != Constants::IFLA_STATS64) continue;
    LinkStatistics64 statistics;
    // Reads from the start of the attribute's data, which excludes the attribute header. Bytes
    // after the 23 counters are ignored, so a longer record still decodes.
    statistics.bindBuffer(attribute.data, 0);
    return statistics;
  }
  return std::nullopt;
}

// The test is for presence, not for a nonzero value: an rc of 0 still gives the "rc = 0" text, and
// only an absent one gives "unsupported platform".
NetlinkDataError::NetlinkDataError(std::optional<std::int32_t> rc)
    : rc_(rc),
      description_(rc ? "netlink response indicates error, rc = " + std::to_string(*rc)
                      : "unsupported platform") {}

}  // namespace VantrelNetlink
