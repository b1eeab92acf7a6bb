// The bridge from docker credential helpers to the platform's registry
// logins. Before the application pulls an image, refreshCredentials asks the
// helper that the user's docker configuration ("~/.docker/config.json",
// "credHelpers" and "credsStore") names for the image's registry, and stores
// its answer as that registry's login, so the pull that follows is
// authenticated. It never fails the pull: every problem is logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace DockerCredentialHelpers {

// How long a helper may take to answer before it is killed.
inline constexpr std::chrono::milliseconds helperTimeLimit{30'000};

// Never throws.
void refreshCredentials(const std::string& reference, std::chrono::milliseconds timeLimit = helperTimeLimit);

// The helper configured for the registry host, compared exactly as written.
std::optional<std::string> helperName(const std::string& host);

// The helper's answer to "get" for the host: user name and secret. Throws a
// CLIError when the helper is not found, fails, answers with something else
// than its JSON, or is still running at the time limit; the launch error
// when it cannot be started.
std::optional<std::pair<std::string, std::string>> resolve(
    const std::string& host, const std::string& helper,
    std::chrono::milliseconds timeLimit = helperTimeLimit);

// The directories helpers are looked for in, in order; fixed at first use.
const std::vector<std::string>& searchPaths();

}  // namespace DockerCredentialHelpers
