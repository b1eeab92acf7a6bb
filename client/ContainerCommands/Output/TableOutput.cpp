/*
 * Takes two passes over the rows, because no line can be padded before the widest cell of each
 * column is known; rows may differ in length.
 */
#include "ContainerCommands/Output/TableOutput.h"

#include <algorithm>

#include "TerminalProgress/TextMeasure.h"

namespace ContainerCommands {

std::string TableOutput::format() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], TerminalProgress::characterCount(row[column]));
  }
  // A negative spacing counts as 0; cast directly, it would become a huge size.
  const std::size_t gap = static_cast<std::size_t>(std::max(spacing, 0));
  std::string text;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (index > 0) text += '\n';
    const auto& row = rows[index];
    for (std::size_t column = 0; column < row.size(); ++column) {
      text += row[column];
      // With width 5 and gap 2, a 3-character cell gets 4 spaces.
      if (column + 1 < row.size())
        text.append(widths[column] - TerminalProgress::characterCount(row[column]) + gap, ' ');
    }
  }
  return text;
}

}  // namespace ContainerCommands
