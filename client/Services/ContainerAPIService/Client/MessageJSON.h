// Records travel in messages as data values holding their JSON, written as
// the platform's default encoder writes them and read with the default coder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ContainerResource/Bundle.h"
#include "ContainerXPC/XPCMessage.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerAPIClient {

template <class Record>
void setJSON(ContainerXPC::XPCMessage& message, std::string_view key, const Record& record) {
  const std::string text = JSONCoding::encode(record, ContainerResource::recordFileStyle);
  message.set(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <class Record>
Record decodeJSON(std::span<const std::uint8_t> bytes) {
  return JSONCoding::decode<Record>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ContainerAPIClient
