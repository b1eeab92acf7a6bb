/*
 * Builds the name lists for error messages, either quoted in brackets or plain. Delete and inspect
 * first take the difference between requested and found names, then hand it to one of the two list
 * builders.
 */
#include "ContainerCommands/NameList.h"

#include <cstdio>
#include <set>

namespace ContainerCommands {

namespace {

std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (const char c : name) {
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\0':
        text += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          text += escape;
        } else {
          text += c;
        }
    }
  }
  return text + "\"";
}

}  // namespace

std::string quotedNameList(const std::vector<std::string>& names) {
  std::string text = "[";
  // A size of 1 means only the bracket is there, so no comma goes before the first name.
  for (const auto& name : names) text += (text.size() == 1 ? "" : ", ") + quoted(name);
  return text + "]";
}

std::vector<std::string> missingNames(const std::vector<std::string>& requested,
                                      const std::vector<std::string>& found) {
  // The set also drops repeats: b, a, b less a gives a single b.
  std::set<std::string> missing(requested.begin(), requested.end());
  for (const auto& name : found) missing.erase(name);
  return {missing.begin(), missing.end()};
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace ContainerCommands
