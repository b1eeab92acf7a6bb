// The validated settings of one progress bar.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "TerminalProgress/ProgressTheme.h"

namespace TerminalProgress {

class ProgressConfig {
 public:
  enum class OutputMode {
    ansi,   // one line redrawn in place with escape sequences, no colours; only on a terminal
    plain,  // no escape sequences; a new line per redraw, at most one a second; any handle
    color,  // as ansi, with colours
  };

  class Error : public std::exception {
   public:
    static Error invalid(std::string reason) { return Error(std::move(reason)); }

    const std::string& reason() const { return reason_; }
    // failed to validate config (<reason>)
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    explicit Error(std::string reason)
        : reason_(std::move(reason)), description_("failed to validate config (" + reason_ + ")") {}
    std::string reason_;
    std::string description_;
  };

  // The initialiser's arguments, in its parameter order; the defaults are the
  // ones every caller relies on.
  struct Parameters {
    int terminal = 2;  // a descriptor the caller keeps open; standard error by default
    std::string description;
    std::string subDescription;
    std::string itemsName = "it";
    bool showSpinner = true;
    bool showTasks = false;
    bool showDescription = true;
    bool showPercent = true;
    bool showProgressBar = false;
    bool showItems = false;
    bool showSize = true;
    bool showSpeed = true;
    bool showTime = true;
    bool ignoreSmallSize = false;
    std::optional<std::int64_t> totalTasks;
    std::optional<std::int64_t> totalItems;
    std::optional<std::int64_t> totalSize;
    std::int64_t width = 120;
    std::shared_ptr<const ProgressTheme> theme;  // absent: DefaultProgressTheme
    bool clearOnFinish = true;
    bool disableProgressUpdates = false;
    OutputMode outputMode = OutputMode::ansi;
  };

  // Throws Error::invalid when a given total is not greater than zero.
  explicit ProgressConfig(Parameters parameters);

  int terminal() const { return terminal_; }
  const std::string& initialDescription() const { return initialDescription_; }
  const std::string& initialSubDescription() const { return initialSubDescription_; }
  const std::string& initialItemsName() const { return initialItemsName_; }
  bool showSpinner() const { return showSpinner_; }
  bool showTasks() const { return showTasks_; }
  bool showDescription() const { return showDescription_; }
  bool showPercent() const { return showPercent_; }
  bool showProgressBar() const { return showProgressBar_; }
  bool showItems() const { return showItems_; }
  bool showSize() const { return showSize_; }
  bool showSpeed() const { return showSpeed_; }
  bool showTime() const { return showTime_; }
  bool ignoreSmallSize() const { return ignoreSmallSize_; }
  std::optional<std::int64_t> initialTotalTasks() const { return initialTotalTasks_; }
  std::optional<std::int64_t> initialTotalSize() const { return initialTotalSize_; }
  std::optional<std::int64_t> initialTotalItems() const { return initialTotalItems_; }
  std::int64_t width() const { return width_; }
  const ProgressTheme& theme() const { return *theme_; }
  bool clearOnFinish() const { return clearOnFinish_; }
  bool disableProgressUpdates() const { return disableProgressUpdates_; }
  OutputMode outputMode() const { return outputMode_; }

 private:
  int terminal_;
  std::string initialDescription_;
  std::string initialSubDescription_;
  std::string initialItemsName_;
  bool showSpinner_;
  bool showTasks_;
  bool showDescription_;
  bool showPercent_;
  bool showProgressBar_;
  bool showItems_;
  bool showSize_;
  bool showSpeed_;
  bool showTime_;
  bool ignoreSmallSize_;
  std::optional<std::int64_t> initialTotalTasks_;
  std::optional<std::int64_t> initialTotalSize_;
  std::optional<std::int64_t> initialTotalItems_;
  std::int64_t width_;
  std::shared_ptr<const ProgressTheme> theme_;
  bool clearOnFinish_;
  bool disableProgressUpdates_;
  OutputMode outputMode_;
};

}  // namespace TerminalProgress
