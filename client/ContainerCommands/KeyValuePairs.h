// "key=value" texts as the create commands take them for labels and options.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ContainerCommands {

// Each entry is split at "=" once, empty pieces dropped (so leading "="
// characters are skipped): a key and a non-empty value are stored as such;
// any other entry, whole and unchanged, is a key with the empty value
// ("tier", "key=" and "=x" alike). A later key replaces an earlier one.
std::map<std::string, std::string> parseKeyValuePairs(const std::vector<std::string>& entries);

}  // namespace ContainerCommands
