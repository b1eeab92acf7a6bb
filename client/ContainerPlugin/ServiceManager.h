// The `launchctl` calls that register, start, signal, list and remove the
// platform's launchd jobs. Each runs the launcher as a child process and
// waits for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ContainerPlugin {

struct ServiceManager {
  // The launcher run by every call: the path set here, else $NARVO_LAUNCHCTL,
  // else "launchctl" beside the running executable, else the one of the
  // build tree this library was built in, else the path beside the executable
  // (whose start then fails).
  static void setLauncherPath(std::optional<std::filesystem::path> path);
  static std::filesystem::path launcherPath();

  // `launchctl bootstrap <domain> <plist>`. A job of that label that is
  // loaded already is kept and is no error; another failure is internalError.
  static void registerService(const std::filesystem::path& plistPath);
  // `launchctl bootout <target>`; a job that is not loaded is no error,
  // another failure is internalError.
  static void deregister(const std::string& fullServiceLabel);
  // The same, handing the exit status to the caller instead of throwing.
  static void deregister(const std::string& fullServiceLabel, std::int32_t& status);
  // `launchctl kickstart -k <target>`; notFound when the job is not loaded.
  static void kickstart(const std::string& fullServiceLabel);
  // `launchctl kill <signal> <target>`; notFound when the job is not loaded,
  // invalidState when it has no running process.
  static void kill(const std::string& fullServiceLabel, std::int32_t signal);
  // `launchctl list <label>` exits with 0.
  static bool isRegistered(const std::string& fullServiceLabel);
  // The third word of every `launchctl list` line with at least three words.
  static std::vector<std::string> enumerate();
  // "system", "user/<uid>" or "gui/<uid>" from `launchctl managername`.
  static std::string getDomainString();

  // The third words of the lines of `launchctl list` output (lines split at
  // every line-break character, words at white space).
  static std::vector<std::string> parseListOutput(const std::string& output);
  // The domain string of a session type as `launchctl managername` prints it.
  static std::string domainString(const std::string& managerName);
};

}  // namespace ContainerPlugin
