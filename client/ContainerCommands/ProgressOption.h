// How a command's `--progress` choice becomes the settings of its progress
// bar. `auto` is resolved against standard error at the time of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Services/ContainerAPIService/Client/Flags/Progress.h"
#include "TerminalProgress/ProgressConfig.h"

namespace ContainerCommands {

// The choice, with auto made ansi when standard error is a terminal and
// plain otherwise; never auto.
ContainerAPIClient::Flags::Progress::ProgressType resolvedProgress(
    const ContainerAPIClient::Flags::Progress& flags);

// What a command asks of its progress display.
struct ProgressRequest {
  std::string description{};
  std::string itemsName{};
  bool showTasks = false;
  bool showItems = false;
  bool showSpeed = false;
  bool ignoreSmallSize = false;
  std::optional<std::int64_t> totalTasks{};
};

// The bar's settings for the resolved choice, drawn on standard error. With
// none the request is not used and progress updates are switched off.
// Throws what the ProgressConfig constructor throws (a total below 1).
TerminalProgress::ProgressConfig makeConfig(const ContainerAPIClient::Flags::Progress& flags,
                                            const ProgressRequest& request);

}  // namespace ContainerCommands
