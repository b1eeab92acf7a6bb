/*
 * Turns a progress choice and a command's request into bar settings. makeConfig() first has
 * resolvedProgress() settle `auto`, then fills what all choices share, and then either returns
 * early for `none` or copies the request and adapts it to the output mode.
 */
#include "ContainerCommands/ProgressOption.h"

#include <unistd.h>

namespace ContainerCommands {

using ProgressType = ContainerAPIClient::Flags::Progress::ProgressType;
using TerminalProgress::ProgressConfig;

ProgressType resolvedProgress(const ContainerAPIClient::Flags::Progress& flags) {
  if (flags.progress != ProgressType::auto_) return flags.progress;
  // Standard error is tested because the bar is drawn there: with only standard output redirected,
  // the result is still ansi.
  return ::isatty(STDERR_FILENO) == 1 ? ProgressType::ansi : ProgressType::plain;
}

ProgressConfig makeConfig(const ContainerAPIClient::Flags::Progress& flags, const ProgressRequest& request) {
  const ProgressType type = resolvedProgress(flags);
  ProgressConfig::Parameters p;
  p.terminal = STDERR_FILENO;
  p.showDescription = true;
  p.showPercent = true;
  p.showProgressBar = false;
  p.showSize = true;
  p.showTime = true;
  p.width = 120;
  // Returns before the request is read, so a total that the constructor would reject cannot make
  // `none` throw.
  if (type == ProgressType::none) {
    p.itemsName = "it";
    p.showSpinner = true;
    p.showTasks = false;
    p.showItems = false;
    p.showSpeed = true;
    p.ignoreSmallSize = false;
    p.clearOnFinish = true;
    p.disableProgressUpdates = true;
    p.outputMode = ProgressConfig::OutputMode::ansi;
    return ProgressConfig(std::move(p));
  }
  // Plain output goes without the spinner and without clearing at the end; color and ansi have
  // both.
  const bool plain = type == ProgressType::plain;
  p.description = request.description;
  p.itemsName = request.itemsName;
  p.showSpinner = !plain;
  p.showTasks = request.showTasks;
  p.showItems = request.showItems;
  p.showSpeed = request.showSpeed;
  p.ignoreSmallSize = request.ignoreSmallSize;
  p.totalTasks = request.totalTasks;
  p.clearOnFinish = !plain;
  p.disableProgressUpdates = false;
  // `auto` and `none` are already gone here, so the last case stands for ansi.
  p.outputMode = plain                         ? ProgressConfig::OutputMode::plain
                 : type == ProgressType::color ? ProgressConfig::OutputMode::color
                                               : ProgressConfig::OutputMode::ansi;
  return ProgressConfig(std::move(p));
}

}  // namespace ContainerCommands
