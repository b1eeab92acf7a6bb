/*
 * Builds the bracketed list in one string, with each element appended in quotes and escaped byte
 * by byte; no elements give "[]".
 */
#include "ContainerCommands/Image/QuotedList.h"

#include <cstdio>

namespace ContainerCommands {

namespace {

void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string quotedList(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (std::size_t index = 0; index < elements.size(); ++index) {
    if (index > 0) text += ", ";
    appendQuoted(text, elements[index]);
  }
  return text + "]";
}

}  // namespace ContainerCommands
