/*
 * Walks DNS messages byte by byte to validate them, extract the question and build replies without
 * records. readQuery comes first: it checks the header, reads the one question and fills the
 * WireQuery whose offsets the later steps rely on. checkReply then holds an upstream's reply
 * against the bytes of the query, and truncatedReply may cut a reply once that check has passed.
 * Faults in a query surface as DNSBindError, faults in a reply as std::runtime_error. No state is
 * kept between calls.
 */
#include "apiserver/WireDNS.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "DNSServer/DNSBindError.h"

namespace apiserver {

namespace {

using DNSServer::DNSBindError;

constexpr std::size_t headerSize = 12;
constexpr std::size_t minimumUDPLimit = 512;
constexpr std::size_t maxNameSize = 255;
constexpr std::uint16_t optType = 41;
// The masks belong to two flag bytes: response, truncation and recursion desired to byte 2,
// recursion available to byte 3, which is why 0x80 appears twice.
constexpr std::uint8_t responseBit = 0x80;
constexpr std::uint8_t truncationBit = 0x02;
constexpr std::uint8_t recursionDesiredBit = 0x01;
constexpr std::uint8_t recursionAvailableBit = 0x80;

// Big-endian, as DNS sends its numbers: 0x12 0x34 gives 0x1234. Bounds are not checked here, so
// the caller must know that at + 1 lies within the message.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void write16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

std::uint8_t opcodeOf(std::span<const std::uint8_t> message) {
  return (message[2] >> 3) & 0x0F;
}

// The offset after the name at `at`. A compression pointer ends a name and
// must point to an earlier offset. Throws std::runtime_error.
std::size_t skipName(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::size_t start = at;
  while (true) {
    if (at >= bytes.size()) throw std::runtime_error("a name runs past the end");
    const std::uint8_t length = bytes[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > bytes.size()) throw std::runtime_error("a name runs past the end");
      // The lower 14 bits are the target. It is compared but not followed: the caller needs the
      // place where the name ends in the message, and that is right after the two pointer bytes.
      if ((read16(bytes, at) & 0x3FFF) >= at) throw std::runtime_error("a name points forward");
      return at + 2;
    }
    if ((length & 0xC0) != 0) throw std::runtime_error("a name has a label of an unknown kind");
    // A label that overruns the message leaves `at` past the end, which the check at the top of
    // the next round catches.
    at += 1 + length;
    if (at - start > maxNameSize) throw std::runtime_error("a name is too long");
    if (length == 0) return at;
  }
}

// The offset after `count` records from `at`; every record must fit.
std::size_t skipRecords(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    at = skipName(bytes, at);
    // Ten fixed bytes follow the name: type, class, TTL and, at offset 8, the data length. A
    // record with 4 bytes of data thus takes 14 after its name.
    if (at + 10 > bytes.size()) throw std::runtime_error("a record runs past the end");
    at += 10 + read16(bytes, at + 8);
    if (at > bytes.size()) throw std::runtime_error("a record's data runs past the end");
  }
  return at;
}

// What the asker's EDNS record offers, 512 when it has none or the records
// cannot be read (the upstream judges those).
std::size_t udpLimitOf(std::span<const std::uint8_t> query, std::size_t questionEnd) {
  try {
    // The EDNS record sits among the additional records, so the answer and authority records
    // before them are stepped over first.
    std::size_t at = skipRecords(query, questionEnd, std::size_t(read16(query, 6)) + read16(query, 8));
    for (std::uint16_t index = 0, count = read16(query, 10); index < count; ++index) {
      const std::size_t fields = skipName(query, at);
      if (fields + 10 > query.size()) break;
      // An OPT record carries the UDP size in its class field: an offer of 1232 is returned as it
      // is, one of 100 is raised to 512.
      if (read16(query, fields) == optType)
        return std::max<std::size_t>(minimumUDPLimit, read16(query, fields + 2));
      at = skipRecords(query, at, 1);
    }
  } catch (const std::runtime_error&) {
  }
  return minimumUDPLimit;
}

}  // namespace

WireQuery readQuery(std::span<const std::uint8_t> query) {
  // Must stay the first check, since the header reads below use fixed offsets without testing the
  // size.
  if (query.size() < headerSize) throw DNSBindError::unmarshalFailure("Message", "header");
  if ((query[2] & responseBit) != 0) throw DNSBindError::unmarshalFailure("Message", "flags");
  if (opcodeOf(query) != 0) throw DNSBindError::unsupportedValue("Message", "opcode");
  if (read16(query, 4) != 1) throw DNSBindError::unmarshalFailure("Message", "qdcount");

  WireQuery parsed;
  parsed.id = read16(query, 0);
  std::size_t at = headerSize;
  while (true) {
    if (at >= query.size()) throw DNSBindError::unmarshalFailure("DNSName", "name");
    const std::uint8_t length = query[at];
    // Nothing precedes the question that a pointer could name.
    if ((length & 0xC0) != 0) throw DNSBindError::unmarshalFailure("DNSName", "label");
    if (at + 1 + length > query.size()) throw DNSBindError::unmarshalFailure("DNSName", "label");
    // The sum includes the length bytes and the closing zero, so 255 limits the name as sent, not
    // its text.
    if (at + 1 + length - headerSize > maxNameSize) throw DNSBindError::invalidName("name too long");
    if (length == 0) {
      ++at;
      break;
    }
    auto& label = parsed.labels.emplace_back();
    for (std::size_t index = at + 1; index <= at + length; ++index)
      label += static_cast<char>(std::tolower(query[index]));
    at += 1 + length;
  }
  if (at + 4 > query.size()) throw DNSBindError::unmarshalFailure("Question", "class");
  parsed.type = read16(query, at);
  parsed.recordClass = read16(query, at + 2);
  parsed.questionEnd = at + 4;
  parsed.udpLimit = udpLimitOf(query, parsed.questionEnd);
  return parsed;
}

void checkReply(std::span<const std::uint8_t> reply, std::uint16_t id, std::span<const std::uint8_t> query,
                const WireQuery& parsed) {
  if (reply.size() < headerSize) throw std::runtime_error("the reply is shorter than a header");
  if (read16(reply, 0) != id) throw std::runtime_error("the reply answers another query");
  if ((reply[2] & responseBit) == 0) throw std::runtime_error("the reply is a query");
  if (opcodeOf(reply) != 0) throw std::runtime_error("the reply is of another kind of query");
  // The name in any letter case (an upstream may echo it otherwise), the
  // type and class exactly.
  const auto nameEnd = std::ptrdiff_t(parsed.questionEnd - 4);
  // The size test must precede the comparisons, which read the reply up to questionEnd. Folding
  // case leaves length bytes alone, as they are at most 63 and 'A' is 65. For name.example the
  // name fills bytes 12 to 25, so nameEnd is 26 and questionEnd 30.
  if (read16(reply, 4) != 1 || reply.size() < parsed.questionEnd ||
      !std::equal(reply.begin() + headerSize, reply.begin() + nameEnd, query.begin() + headerSize,
                  [](std::uint8_t a, std::uint8_t b) { return std::tolower(a) == std::tolower(b); }) ||
      !std::equal(reply.begin() + nameEnd, reply.begin() + nameEnd + 4, query.begin() + nameEnd))
    throw std::runtime_error("the reply is to another question");
  skipRecords(reply, parsed.questionEnd,
              std::size_t(read16(reply, 6)) + read16(reply, 8) + std::size_t(read16(reply, 10)));
}

// The message must hold at least two bytes; the same goes for setId.
std::uint16_t idOf(std::span<const std::uint8_t> message) {
  return read16(message, 0);
}

void setId(std::vector<std::uint8_t>& message, std::uint16_t id) {
  write16(message, 0, id);
}

bool isTruncated(std::span<const std::uint8_t> reply) {
  return (reply[2] & truncationBit) != 0;
}

std::vector<std::uint8_t> truncatedReply(std::span<const std::uint8_t> reply, const WireQuery& parsed) {
  // The query's questionEnd fits the reply too, because checkReply has found the two questions
  // equal in length and content.
  std::vector<std::uint8_t> cut(reply.begin(), reply.begin() + std::ptrdiff_t(parsed.questionEnd));
  cut[2] |= truncationBit;
  // These are the answer, authority and additional counts. Left as they were, they would announce
  // records that the cut has removed; the question count at offset 4 stays 1.
  for (const std::size_t count : {6, 8, 10}) write16(cut, count, 0);
  return cut;
}

std::vector<std::uint8_t> emptyReply(std::span<const std::uint8_t> query, const WireQuery& parsed,
                                     std::uint8_t returnCode) {
  std::vector<std::uint8_t> reply(query.begin(), query.begin() + std::ptrdiff_t(parsed.questionEnd));
  // Both flag bytes are set anew, so of the asker's flags just RD survives. The opcode becomes 0,
  // the one value readQuery accepts. With return code 3, byte 3 is 0x83.
  reply[2] = responseBit | (query[2] & recursionDesiredBit);
  reply[3] = recursionAvailableBit | (returnCode & 0x0F);
  for (const std::size_t count : {6, 8, 10}) write16(reply, count, 0);
  return reply;
}

}  // namespace apiserver
