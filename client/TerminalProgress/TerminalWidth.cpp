/*
 * Asks the terminal for its size and turns any exception on the way into an absent width.
 */
#include "TerminalProgress/TerminalWidth.h"

#include "VantrelOS/Terminal.h"

namespace TerminalProgress {

std::optional<std::uint16_t> terminalWidth(int descriptor) {
  try {
    const VantrelOS::Terminal terminal(descriptor, true);
    return terminal.size().width();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace TerminalProgress
