// Small text operations the commands and the application share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/Date.h"

namespace ContainerAPIClient {

// Drops every leading user-perceived character equal to `character` (one
// character in UTF-8); a "e" does not match the start of an "e" with an
// accent attached.
void trimLeft(std::string& text, std::string_view character);

// True exactly when the text begins with "/".
bool isAbsolutePath(std::string_view text);

// An RFC 3339 date-time with fractional seconds, such as
// 2024-05-01T12:30:45.123Z or 2024-05-01T14:30:45.5+02:00; none otherwise.
std::optional<JSONCoding::Date> fromISO8601Date(std::string_view text);

// That date formatted with a date-format pattern (such as "yyyy-MM-dd HH:mm")
// in the user's locale and time zone; none when the text is no such date.
std::optional<std::string> fromISO8601DateString(std::string_view text, std::string_view format);

}  // namespace ContainerAPIClient
