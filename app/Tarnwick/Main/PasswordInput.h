// The password of `registry login`, read from standard input.
#pragma once

#include <string>

namespace Modes {

// From a pipe or file: everything up to the end (at most 64 KiB), decoded as
// UTF-8 with invalid sequences replaced, blanks and line breaks trimmed from
// both ends. From a terminal: one line typed without echo, the terminal's
// settings restored however the read ends, trimmed the same way.
std::string readPassword();

}  // namespace Modes
