/*
 * Checks the settings of a progress bar and copies them into an immutable-looking set of fields
 * read through getters. The totals are checked first, and a bad one throws before the object
 * exists.
 */
#include "TerminalProgress/ProgressConfig.h"

namespace TerminalProgress {

namespace {

// An absent total passes, while 0 and negative values throw. For a zero task total the reason
// reads "totalTasks must be greater than zero".
void requirePositive(const std::optional<std::int64_t>& total, const char* name) {
  if (total && *total <= 0)
    throw ProgressConfig::Error::invalid(std::string(name) + " must be greater than zero");
}

const ProgressConfig::Parameters& validated(const ProgressConfig::Parameters& parameters) {
  requirePositive(parameters.totalTasks, "totalTasks");
  requirePositive(parameters.totalItems, "totalItems");
  requirePositive(parameters.totalSize, "totalSize");
  return parameters;
}

}  // namespace

// The check sits in the initialiser of terminal_ because that member is declared first: it runs
// before any string is moved out of the parameters. Keep terminal_ first if members are reordered.
// A null theme is replaced by the default one, which is what lets theme() dereference its pointer
// without a test.
ProgressConfig::ProgressConfig(Parameters parameters)
    : terminal_(validated(parameters).terminal),
      initialDescription_(std::move(parameters.description)),
      initialSubDescription_(std::move(parameters.subDescription)),
      initialItemsName_(std::move(parameters.itemsName)),
      showSpinner_(parameters.showSpinner),
      showTasks_(parameters.showTasks),
      showDescription_(parameters.showDescription),
      showPercent_(parameters.showPercent),
      showProgressBar_(parameters.showProgressBar),
      showItems_(parameters.showItems),
      showSize_(parameters.showSize),
      showSpeed_(parameters.showSpeed),
      showTime_(parameters.showTime),
      ignoreSmallSize_(parameters.ignoreSmallSize),
      initialTotalTasks_(parameters.totalTasks),
      initialTotalSize_(parameters.totalSize),
      initialTotalItems_(parameters.totalItems),
      width_(parameters.width),
      theme_(parameters.theme ? std::move(parameters.theme) : std::make_shared<DefaultProgressTheme>()),
      clearOnFinish_(parameters.clearOnFinish),
      disableProgressUpdates_(parameters.disableProgressUpdates),
      outputMode_(parameters.outputMode) {}

}  // namespace TerminalProgress
