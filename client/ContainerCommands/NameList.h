// Names listed in an error message: ["web", "db"], each name quoted with
// its double quotes, backslashes and control characters escaped.
#pragma once

#include <string>
#include <vector>

namespace ContainerCommands {

std::string quotedNameList(const std::vector<std::string>& names);

}  // namespace ContainerCommands
