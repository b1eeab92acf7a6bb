// Rows of texts laid out as left-aligned columns: every cell but the last
// of a row is padded to its column's width plus `spacing`; the last cell is
// never padded. Widths count user-perceived characters.
#pragma once

#include <string>
#include <vector>

namespace ContainerCommands {

struct TableOutput {
  std::vector<std::vector<std::string>> rows;
  int spacing = 2;

  // The lines joined by "\n", no line feed after the last; empty for no rows.
  std::string format() const;
};

}  // namespace ContainerCommands
