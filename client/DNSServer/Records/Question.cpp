/*
 * Reads and writes one question: a name, then two bytes each of type and class. Both directions
 * take the offset to start at and return the offset just past the question, which lets Message
 * chain them. For example.com at offset 12 the name ends at 25 and the next item starts at 29.
 */
#include "DNSServer/Records/Question.h"

#include "DNSServer/Records/DNSName.h"
#include "DNSServer/Records/WireFields.h"
#include "DNSServer/Records/WireName.h"

namespace DNSServer {

std::string Question::description() const {
  std::string text = name;
  text += ' ';
  text += caseName(type);
  text += ' ';
  text += caseName(recordClass);
  return text;
}

std::size_t Question::bindBuffer(const std::vector<std::uint8_t>& buffer, std::size_t offset,
                                 std::size_t messageStart) {
  // Everything is decoded into locals and assigned at the end, so a question that fails to decode
  // keeps its old values.
  DNSName wireForm;
  const std::size_t e = wireForm.bindBuffer(buffer, offset, messageStart);
  auto decodedName = wireForm.description();

  if (!wire::fits(buffer.size(), e, 2)) throw DNSBindError::unmarshalFailure("Question", "type");
  const auto decodedType = resourceRecordType(wire::readUInt16(buffer.data() + e));
  // Comes before the class is tested for length, so an unknown type is reported as unsupported
  // even when the class is cut off. The server forwards on that error.
  if (!decodedType) throw DNSBindError::unsupportedValue("Question", "type");
  // Counts four bytes from the end of the name, covering the type and the class together.
  if (!wire::fits(buffer.size(), e, 4)) throw DNSBindError::unmarshalFailure("Question", "class");
  const auto decodedClass = resourceRecordClass(wire::readUInt16(buffer.data() + e + 2));
  if (!decodedClass) throw DNSBindError::unsupportedValue("Question", "class");

  name = std::move(decodedName);
  type = *decodedType;
  recordClass = *decodedClass;
  return e + 4;
}

std::size_t Question::appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const {
  // The stored text is turned back into labels here, so a name that is not valid in DNS fails
  // before anything is written.
  const auto wireForm = wireName(name);
  const std::size_t e = wireForm.appendBuffer(buffer, offset);
  if (!wire::fits(buffer.size(), e, 2)) throw DNSBindError::marshalFailure("Question", "type");
  wire::writeUInt16(buffer, e, std::uint16_t(type));
  if (!wire::fits(buffer.size(), e, 4)) throw DNSBindError::marshalFailure("Question", "class");
  wire::writeUInt16(buffer, e + 2, std::uint16_t(recordClass));
  // The name must have taken exactly its announced size, because Message::serialize sized the
  // buffer by that.
  if (e != offset + wireForm.size())
    throw DNSBindError::unexpectedOffset("Question", offset + wireForm.size() + 4, e + 4);
  return e + 4;
}

}  // namespace DNSServer
