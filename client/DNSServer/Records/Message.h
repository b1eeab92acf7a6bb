// A DNS message and its wire form (RFC 1035 4.1). Decoding reads the header
// and the questions and ignores whatever follows them; encoding writes the
// header, the questions and the records, names uncompressed and lower case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "DNSServer/DNSBindError.h"
#include "DNSServer/Records/Question.h"
#include "DNSServer/Records/RecordTypes.h"
#include "DNSServer/Records/ResourceRecord.h"

namespace DNSServer {

struct Message {
  static constexpr std::size_t headerSize = 12;

  std::uint16_t id = 0;
  MessageType type = MessageType::query;
  OperationCode operationCode = OperationCode::query;
  bool authoritativeAnswer = false;
  bool truncation = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  ReturnCode returnCode = ReturnCode::noError;
  std::vector<Question> questions;
  std::vector<std::shared_ptr<const ResourceRecord>> answers;
  std::vector<std::shared_ptr<const ResourceRecord>> authorities;
  std::vector<std::shared_ptr<const ResourceRecord>> additional;

  // The message in a datagram payload; answer, authority and additional
  // records are not read. Throws DNSBindError.
  static Message deserialize(std::span<const std::uint8_t> payload);

  // The wire form, in one array of exactly its length. A return code above 15
  // does not fit the header and is written as its low four bits. Throws
  // DNSBindError.
  std::vector<std::uint8_t> serialize() const;
};

}  // namespace DNSServer
