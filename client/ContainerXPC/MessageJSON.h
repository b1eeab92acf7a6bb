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

template <class Record>
void setJSON(XPCMessage& message, std::string_view key, const Record& record) {
  const std::string text = JSONCoding::encode(record, messageJSONStyle);
  message.set(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <class Record>
Record decodeJSON(std::span<const std::uint8_t> bytes) {
  return JSONCoding::decode<Record>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ContainerXPC
