// What a record in an answer, authority or additional section offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DNSServer/Records/RecordTypes.h"

namespace DNSServer {

class ResourceRecord {
 public:
  virtual ~ResourceRecord() = default;

  // The owner name in dotted form; a trailing dot is optional.
  virtual const std::string& name() const = 0;
  virtual ResourceRecordType type() const = 0;
  virtual ResourceRecordClass recordClass() const = 0;
  // Seconds.
  virtual std::uint32_t ttl() const = 0;
  // Writes the record in wire form at offset into a buffer sized by the
  // caller and returns the offset after it. Throws DNSBindError.
  virtual std::size_t appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const = 0;
};

}  // namespace DNSServer
