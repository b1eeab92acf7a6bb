// Quoting values for the shell: a single-quoted word stands for exactly its
// characters.
#pragma once

#include <string>

namespace Quoting {

// A single quote, the text with every single quote written as '\'' , and a
// closing single quote.
std::string singleQuoted(const std::string& text);

}  // namespace Quoting
