// The enumerations of the runtime records are closed lists of texts. Their
// text is also their only JSON form, so the JSON coding's case table is the
// one place that pairs a case with its text.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "JSONCoding/JSONCoding.h"

namespace VantrelOCI {

template <class E>
concept RawValueEnum =
    std::is_enum_v<E> && std::is_base_of_v<JSONCoding::EnumCoding<E>, JSONCoding::Coding<E>>;

// The text of a case, e.g. "SCMP_ACT_ALLOW".
template <RawValueEnum E>
std::string_view rawValue(E value) {
  return JSONCoding::Coding<E>::name(value);
}

// The case whose text equals `text` exactly (case-sensitive, nothing trimmed).
template <RawValueEnum E>
std::optional<E> fromRawValue(std::string_view text) {
  return JSONCoding::Coding<E>::fromName(text);
}

}  // namespace VantrelOCI
