// What tests read in and write for commands: whether an output holds a
// piece, a command's result for a failure message, and shell words.
#pragma once

#include <string>

#include "TestSupport.h"

namespace testsupport {

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A command's exit status and both its outputs, for a failure message.
std::string describe(const CommandResult& result);

// The text as one word of a POSIX shell command line, in single quotes.
std::string shellQuoted(const std::string& text);

}  // namespace testsupport
