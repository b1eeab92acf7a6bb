// Records travel in messages as data values holding their JSON, written as
// the platform's default encoder writes them (compact, keys in record order,
// "/" escaped as "\/") and read with the default coder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ContainerXPC/XPCMessage.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerXPC {

inline constexpr JSONCoding::WriteStyle messageJSONStyle{false, false, true};

// The encoded text goes into the message as it is, not copied.
template <class Record>
void setJSON(XPCMessage& message, std::string_view key, const Record& record) {
  message.setData(key, JSONCoding::encode(record, messageJSONStyle));
}

template <class Record>
Record decodeJSON(std::span<const std::uint8_t> bytes) {
  return JSONCoding::decode<Record>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ContainerXPC
