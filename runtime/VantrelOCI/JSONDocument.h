// JSON documents as registries, layouts and content stores hand them out: as
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

// The bytes decoded as JSON into T; throws the coder's errors.
template <class T>
T decodeJSONDocument(std::span<const std::uint8_t> bytes) {
  return JSONCoding::decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace VantrelOCI
