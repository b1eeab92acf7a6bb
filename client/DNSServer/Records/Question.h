// One entry of a message's question section: a name, a record type and a class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DNSServer/Records/RecordTypes.h"

namespace DNSServer {

struct Question {
  // Dotted form; a question read from the wire is lower case with a final dot.
  std::string name;
  ResourceRecordType type = ResourceRecordType::host;
  ResourceRecordClass recordClass = ResourceRecordClass::internet;

  // "ab.cd. host internet"
  std::string description() const;

  // Reads the question at offset (compression pointers count from
  // messageStart) and returns the offset after it. Throws DNSBindError.
  std::size_t bindBuffer(const std::vector<std::uint8_t>& buffer, std::size_t offset,
                         std::size_t messageStart);
  // Writes the question at offset into a buffer sized by the caller and
  // returns the offset after it. Throws DNSBindError.
  std::size_t appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const;

  friend bool operator==(const Question&, const Question&) = default;
};

}  // namespace DNSServer
