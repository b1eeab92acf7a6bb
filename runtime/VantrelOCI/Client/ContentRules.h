// Small rules of the registry's content endpoints, shared by fetching and
// pushing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace VantrelOCI {

// The four manifest and index media types, compared exactly: anything else
// (parameters appended included) is a blob.
bool isManifestMediaType(std::string_view mediaType);

// A header's base-10 signed 64-bit number: an optional "+" or "-" and one or
// more ASCII digits, nothing else; none when the text is not one or is out
// of range.
std::optional<std::int64_t> parseDecimalHeader(std::string_view text);

}  // namespace VantrelOCI
