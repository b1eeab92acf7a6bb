/*
 * Wraps text in single quotes for the shell: it's becomes 'it'\''s', empty text ''.
 */
#include "Tarnwick/Backend/Quoting.h"

namespace Quoting {

std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace Quoting
