// The image platform an operation uses when the user does not spell one out:
// explicit options first, then the user's standing choice in the environment
// variable, then the caller's defaults.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ContainerLog/Logger.h"
#include "VantrelOCI/Platform.h"

namespace ContainerAPIClient {

struct DefaultPlatform {
  DefaultPlatform() = delete;

  using Environment = std::map<std::string, std::string>;

  static constexpr std::string_view environmentVariable = "CONTAINER_DEFAULT_PLATFORM";

  // The platform the variable names; none when it is unset or empty.
  // VantrelError invalidArgument (the parse failure as cause) when it does
  // not parse. Logs the platform taken at warning level.
  static std::optional<VantrelOCI::Platform> fromEnvironment(const Environment& environment,
                                                             ContainerLog::Logger* log);

  // An explicit platform text wins; else an architecture (on the given OS,
  // or linux); else an OS on the host's own architecture; else the variable.
  static std::optional<VantrelOCI::Platform> resolve(const std::optional<std::string>& platform,
                                                     const std::optional<std::string>& os,
                                                     const std::optional<std::string>& arch,
                                                     const Environment& environment,
                                                     ContainerLog::Logger* log);

  // An explicit platform text wins; else the variable; else the given OS and
  // architecture as they stand.
  static VantrelOCI::Platform resolveWithDefaults(const std::optional<std::string>& platform,
                                                  const std::string& os, const std::string& arch,
                                                  const Environment& environment, ContainerLog::Logger* log);
};

}  // namespace ContainerAPIClient
