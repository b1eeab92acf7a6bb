// A list of texts as one line of a message: ["a", "b"]. Quotes, backslashes
// and control characters inside an element are escaped with a backslash, so
// a name can neither end its element early nor break the line.
#pragma once

#include <string>
#include <vector>

namespace ContainerCommands {

std::string quotedList(const std::vector<std::string>& elements);

}  // namespace ContainerCommands
