// Text and path helpers of the compose reader: Unicode white space and line
// breaks over UTF-8, user-perceived characters, and the path rules the
// reader applies to file names written in compose and environment files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Compose::Text {

// Unicode white space: blanks and tabs (general category Zs and U+0009),
// and with `lineBreaks` also the line and paragraph separators, LF, VT, FF,
// CR and U+0085.
std::string_view trimmed(std::string_view text, bool lineBreaks);

// The lines of a text, split at LF, CR, CR LF, VT, FF, U+0085, U+2028 and
// U+2029, without the empty ones.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

// Whether the code point that ends just before `offset` is white space
// (line breaks included).
bool whiteSpaceBefore(std::string_view text, std::size_t offset);

// The byte offsets where the user-perceived characters (grapheme clusters)
// of UTF-8 text begin, followed by the text's size.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// "~" or "~/..." becomes the user's home directory, "~name" that user's home
// directory; anything else, and an unknown user, is returned as it is.
std::string expandingTilde(const std::string& path);

// An absolute path with "." and ".." components resolved and repeated or
// trailing separators removed ("/.." is "/").
std::string standardized(const std::string& absolutePath);

// `path` as written when absolute, else `path` joined to `base` (the current
// directory when absent) and standardized.
std::string absolute(const std::string& path, const std::optional<std::string>& base);

// The project and service name rule: one or more ASCII letters, digits,
// ".", "_" or "-".
bool isValidName(std::string_view name);

// Well-formed UTF-8: no overlong forms, surrogates or values beyond U+10FFFF.
bool isValidUTF8(std::string_view text);

}  // namespace Compose::Text
