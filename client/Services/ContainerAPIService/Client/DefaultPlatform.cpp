/*
 * Chooses an image platform by trying sources in a fixed order and stopping at the first one
 * present. Both resolvers share one lookup of the environment variable and reach it only when no
 * earlier source has decided, so a bad value there does no harm, and no warning is logged, while
 * an explicit platform text is given.
 */
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"

#include <exception>

#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

using VantrelOCI::Platform;

std::optional<Platform> DefaultPlatform::fromEnvironment(const Environment& environment,
                                                         ContainerLog::Logger* log) {
  const auto found = environment.find(std::string(environmentVariable));
  // An empty value counts as unset, so it falls through to the next source instead of failing to
  // parse.
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  const std::string& value = found->second;

  // Declared outside the try so that only the parse is wrapped; an exception from the logging
  // below is not reported as a bad platform.
  std::optional<Platform> platform;
  try {
    platform = Platform::from(value);
  } catch (...) {
    throw VantrelError(
        VantrelError::Code::invalidArgument,
        "invalid platform \"" + value + "\" in " + std::string(environmentVariable) + " environment variable",
        std::current_exception());
  }
  if (log)
    log->warning("using platform from environment variable",
                 ContainerLog::Metadata{{"platform", platform->description()},
                                        {"variable", std::string(environmentVariable)}});
  return platform;
}

std::optional<Platform> DefaultPlatform::resolve(const std::optional<std::string>& platform,
                                                 const std::optional<std::string>& os,
                                                 const std::optional<std::string>& arch,
                                                 const Environment& environment, ContainerLog::Logger* log) {
  // Errors of Platform::from leave unwrapped here, unlike those for the variable's value.
  if (platform) return Platform::from(*platform);
  // With arch "arm64" and no os this parses "linux/arm64".
  if (arch) return Platform::from(os.value_or("linux") + "/" + *arch);
  // The image must run here, so the filled-in architecture is the host's.
  if (os) return Platform::from(*os + "/" + Platform::current().architecture());
  return fromEnvironment(environment, log);
}

Platform DefaultPlatform::resolveWithDefaults(const std::optional<std::string>& platform,
                                              const std::string& os, const std::string& arch,
                                              const Environment& environment, ContainerLog::Logger* log) {
  // Here os and arch are the caller's fallbacks, not user choices, so the variable is tried before
  // them, the reverse of resolve().
  if (platform) return Platform::from(*platform);
  if (auto fromVariable = fromEnvironment(environment, log)) return *fromVariable;
  // The constructor takes the architecture first, the opposite order to the "os/arch" text.
  return Platform(arch, os);
}

}  // namespace ContainerAPIClient
