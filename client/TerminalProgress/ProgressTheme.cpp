/*
 * Supplies the default glyphs and picks spinner frames by iteration modulo the frame count: with
 * ten frames, iteration 23 gives index 3. The glyphs are function-local statics, so the returned
 * references stay valid after the call.
 */
#include "TerminalProgress/ProgressTheme.h"

namespace TerminalProgress {

const std::string& ProgressTheme::getSpinnerIcon(std::int64_t iteration) const {
  const auto& frames = spinner();
  return frames[static_cast<std::size_t>(iteration % static_cast<std::int64_t>(frames.size()))];
}

const std::vector<std::string>& DefaultProgressTheme::spinner() const {
  static const std::vector<std::string> frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  return frames;
}

const std::string& DefaultProgressTheme::bar() const {
  static const std::string fullBlock = "█";
  return fullBlock;
}

const std::string& DefaultProgressTheme::done() const {
  static const std::string checkMark = "✔";
  return checkMark;
}

}  // namespace TerminalProgress
