/*
 * Cuts each entry by position instead of splitting it into pieces, so a value keeps its own "="
 * characters: "a=b=c" gives key "a" with value "b=c".
 */
#include "ContainerCommands/KeyValuePairs.h"

#include <string_view>

namespace ContainerCommands {

std::map<std::string, std::string> parseKeyValuePairs(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> pairs;
  for (const auto& entry : entries) {
    const std::string_view text(entry);
    const auto keyStart = text.find_first_not_of('=');
    const auto keyEnd =
        keyStart == std::string_view::npos ? std::string_view::npos : text.find('=', keyStart);
    // The npos test has to come first, because npos + 1 wraps round to 0.
    if (keyEnd == std::string_view::npos || keyEnd + 1 == text.size()) {
      pairs.insert_or_assign(entry, std::string());
      continue;
    }
    pairs.insert_or_assign(std::string(text.substr(keyStart, keyEnd - keyStart)),
                           std::string(text.substr(keyEnd + 1)));
  }
  return pairs;
}

}  // namespace ContainerCommands
