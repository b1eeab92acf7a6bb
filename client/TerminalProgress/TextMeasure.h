// Measuring progress lines as the user sees them: in characters (grapheme
// clusters), with terminal escape sequences left out where asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace TerminalProgress {

// Removes every escape character followed by "[", digits or ";" and a letter.
std::string removingEscapeSequences(std::string_view text);

// The number of user-perceived characters of UTF-8 text.
std::size_t characterCount(std::string_view text);

}  // namespace TerminalProgress
