// Splitting text at one separator character, and trimming it.
#pragma once

#include <string_view>
#include <vector>

namespace VantrelExtras {

// The pieces between separators, with the empty ones dropped: "/a//b/" at
// '/' gives "a" and "b". The pieces view `text`.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator);

// Blanks, tabs and line ends: the white space of protocol texts and headers.
inline constexpr std::string_view asciiWhiteSpace = " \t\r\n";

// `text` without the given characters at either end; views `text`.
std::string_view trimmed(std::string_view text, std::string_view characters = asciiWhiteSpace);

}  // namespace VantrelExtras
