/*
 * Converts between a Message and its bytes. Decoding checks the header field by field and then
 * lets each Question read itself, passing the offset along. Encoding works out the total length
 * first, fills a buffer of that size through the same kind of offset chain, and checks that the
 * chain ends exactly at the buffer's end. The two directions share the flag constants, so a change
 * to one of them affects both.
 */
#include "DNSServer/Records/Message.h"

#include "DNSServer/Records/WireFields.h"
#include "DNSServer/Records/WireName.h"

namespace DNSServer {

namespace {

constexpr const char* typeName = "Message";

// Flags word bits.
constexpr std::uint16_t responseBit = 1u << 15;
// The opcode takes the four bits from 11 to 14, just below the response bit: opcode 5 is 0x2800 in
// the flags word.
constexpr unsigned operationCodeShift = 11;
constexpr std::uint16_t authoritativeAnswerBit = 1u << 10;
constexpr std::uint16_t truncationBit = 1u << 9;
constexpr std::uint16_t recursionDesiredBit = 1u << 8;
constexpr std::uint16_t recursionAvailableBit = 1u << 7;

// Data bytes set aside for a record: an A record carries 4, anything else is
// assumed to carry an IPv6 address.
std::size_t dataReservation(const ResourceRecord& record) {
  // A record that writes another amount of data makes serialize fail, either for lack of room or
  // at its final length check.
  return record.type() == ResourceRecordType::host ? 4 : 16;
}

// Throws rather than letting the count wrap: 65536 records would otherwise be announced as 0.
std::uint16_t sectionCount(std::size_t count, const char* field) {
  if (count > 0xFFFF) throw DNSBindError::marshalFailure(typeName, field);
  return std::uint16_t(count);
}

}  // namespace

Message Message::deserialize(std::span<const std::uint8_t> payload) {
  // Copied because the name and question readers take a vector, not a span.
  const std::vector<std::uint8_t> buffer(payload.begin(), payload.end());
  const std::size_t length = buffer.size();
  // The lengths are tested in field order, so the error names the first field that is cut off, and
  // no read below goes past the end.
  if (length < 2) throw DNSBindError::unmarshalFailure(typeName, "id");
  if (length < 4) throw DNSBindError::unmarshalFailure(typeName, "flags");

  Message message;
  message.id = wire::readUInt16(buffer.data());
  const std::uint16_t flags = wire::readUInt16(buffer.data() + 2);
  // Checked before the counts are, so a short query with an unknown opcode is reported as
  // unsupported and not as truncated. The namespace is spelled out because the member of the same
  // name hides the function.
  const auto decodedOperationCode =
      DNSServer::operationCode(std::uint8_t((flags >> operationCodeShift) & 0xF));
  if (!decodedOperationCode) throw DNSBindError::unsupportedValue(typeName, "opcode");
  const auto decodedReturnCode = DNSServer::returnCode(std::uint8_t(flags & 0xF));
  if (!decodedReturnCode) throw DNSBindError::unsupportedValue(typeName, "rcode");
  if (length < 6) throw DNSBindError::unmarshalFailure(typeName, "qdcount");
  if (length < 8) throw DNSBindError::unmarshalFailure(typeName, "ancount");
  if (length < 10) throw DNSBindError::unmarshalFailure(typeName, "nscount");
  if (length < headerSize) throw DNSBindError::unmarshalFailure(typeName, "arcount");

  const std::uint16_t questionCount = wire::readUInt16(buffer.data() + 4);
  // A question takes at least 5 bytes, so a count the payload cannot hold
  // fails at the first missing name without reserving room for the rest.
  message.questions.reserve(std::min<std::size_t>(questionCount, (length - headerSize) / 5));
  std::size_t offset = headerSize;
  // Trusts the count only as far as the bytes go: each question starts where the last one ended
  // and throws when the payload runs out. The message starts at index 0 of the buffer, hence the
  // last argument.
  for (std::uint16_t i = 0; i < questionCount; ++i) {
    Question question;
    offset = question.bindBuffer(buffer, offset, 0);
    message.questions.push_back(std::move(question));
  }

  message.type = (flags & responseBit) ? MessageType::response : MessageType::query;
  message.operationCode = *decodedOperationCode;
  message.authoritativeAnswer = flags & authoritativeAnswerBit;
  message.truncation = flags & truncationBit;
  message.recursionDesired = flags & recursionDesiredBit;
  message.recursionAvailable = flags & recursionAvailableBit;
  message.returnCode = *decodedReturnCode;
  return message;
}

std::vector<std::uint8_t> Message::serialize() const {
  // Adds up what the writers below will use. One A question and one A answer for example.com need
  // 12 + (13 + 4) + (13 + 10 + 4) = 56 bytes.
  std::size_t length = headerSize;
  for (const auto& question : questions) length += wireNameSize(question.name) + 4;
  for (const auto* section : {&answers, &authorities, &additional})
    for (const auto& record : *section)
      length += wireNameSize(record->name()) + 10 + dataReservation(*record);

  std::vector<std::uint8_t> buffer(length);
  wire::writeUInt16(buffer, 0, id);
  // The mask keeps an operation code above 15 from spilling into the response bit.
  std::uint16_t flags = std::uint16_t((std::uint16_t(operationCode) & 0xF) << operationCodeShift);
  if (type == MessageType::response) flags |= responseBit;
  if (authoritativeAnswer) flags |= authoritativeAnswerBit;
  if (truncation) flags |= truncationBit;
  if (recursionDesired) flags |= recursionDesiredBit;
  if (recursionAvailable) flags |= recursionAvailableBit;
  // The three bits between the return code and the recursion-available bit are left zero.
  flags |= std::uint16_t(returnCode) & 0xF;
  wire::writeUInt16(buffer, 2, flags);
  wire::writeUInt16(buffer, 4, sectionCount(questions.size(), "qdcount"));
  wire::writeUInt16(buffer, 6, sectionCount(answers.size(), "ancount"));
  wire::writeUInt16(buffer, 8, sectionCount(authorities.size(), "nscount"));
  wire::writeUInt16(buffer, 10, sectionCount(additional.size(), "arcount"));

  std::size_t offset = headerSize;
  for (const auto& question : questions) offset = question.appendBuffer(buffer, offset);
  // Must visit the sections in the order of the counts above, since a reader tells them apart only
  // by those counts.
  for (const auto* section : {&answers, &authorities, &additional})
    for (const auto& record : *section) offset = record->appendBuffer(buffer, offset);
  // Catches a record whose size differs from its reservation; a short one would leave stray zero
  // bytes at the end of the reply.
  if (offset != length) throw DNSBindError::unexpectedOffset(typeName, length, offset);
  return buffer;
}

}  // namespace DNSServer
