// Names in the error messages of the commands that take several names.
#pragma once

#include <string>
#include <vector>

namespace ContainerCommands {

// ["web", "db"]: each name quoted, with its double quotes, backslashes and
// control characters escaped.
std::string quotedNameList(const std::vector<std::string>& names);

// The requested names that no found name matches, sorted.
std::vector<std::string> missingNames(const std::vector<std::string>& requested,
                                      const std::vector<std::string>& found);

// "alpha, zeta"
std::string joinedNames(const std::vector<std::string>& names);

}  // namespace ContainerCommands
