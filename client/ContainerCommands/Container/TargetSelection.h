// The rule of the commands that act on named containers or on --all: exactly
// one of the two.
#pragma once

#include <string>
#include <vector>

namespace ContainerCommands {

// VantrelError invalidArgument "no containers specified and --all not
// supplied", or "explicitly supplied container <noun> conflict with the
// --all flag" when both are given.
void requireIdsOrAll(const std::vector<std::string>& ids, bool all, const std::string& noun);

}  // namespace ContainerCommands
