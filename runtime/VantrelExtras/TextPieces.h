// Splitting text at one separator character.
#pragma once

#include <string_view>
#include <vector>

namespace VantrelExtras {

// The pieces between separators, with the empty ones dropped: "/a//b/" at
// '/' gives "a" and "b". The pieces view `text`.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator);

}  // namespace VantrelExtras
