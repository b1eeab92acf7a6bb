// The glyphs of the progress bar: spinner frames, the bar fill and the mark
// shown once an operation is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TerminalProgress {

class ProgressTheme {
 public:
  virtual ~ProgressTheme() = default;

  // At least one frame.
  virtual const std::vector<std::string>& spinner() const = 0;
  virtual const std::string& bar() const = 0;
  virtual const std::string& done() const = 0;

  // The frame for a non-negative iteration, cycling through the frames.
  const std::string& getSpinnerIcon(std::int64_t iteration) const;
};

class DefaultProgressTheme : public ProgressTheme {
 public:
  const std::vector<std::string>& spinner() const override;
  const std::string& bar() const override;
  const std::string& done() const override;
};

}  // namespace TerminalProgress
