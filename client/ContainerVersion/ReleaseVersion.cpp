/*
 * Works out the version, commit and one-line banner that programs print, preferring the enclosing
 * bundle's property list over the values compiled in.
 */
#include "ContainerVersion/ReleaseVersion.h"

#include <algorithm>
#include <vector>

#include "CVersion/CVersion.h"
#include "ContainerVersion/Bundle.h"
#include "ContainerVersion/CommandLine.h"

namespace ContainerVersion {

std::string ReleaseVersion::version() {
  return version(CommandLine::executablePath());
}

std::string ReleaseVersion::version(const std::filesystem::path& executablePath) {
  // A bundle without this key falls through to the compiled-in version, just as no bundle does.
  if (const auto bundle = Bundle::appBundle(executablePath))
    if (auto shortVersion = bundle->infoString("CFBundleShortVersionString")) return *shortVersion;
  const char* release = get_release_version();
  return release ? release : "0.0.0";
}

std::optional<std::string> ReleaseVersion::gitCommit() {
  const char* commit = get_git_commit();
  if (!commit) return std::nullopt;
  return std::string(commit);
}

std::string ReleaseVersion::singleLine(const std::string& appName) {
  const char* commit = get_git_commit();
  // substr() stops at the end of the text, so a commit shorter than seven characters is kept
  // whole.
  const std::string shortCommit = commit ? std::string(commit).substr(0, 7) : "unspecified";
  std::vector<std::string> pairs = {"build: " + buildType(), "commit: " + shortCommit};
  // Sorting fixes the order by text, so "build" comes before "commit" however the list is written.
  std::sort(pairs.begin(), pairs.end());
  std::string joined;
  for (const auto& pair : pairs) joined += (joined.empty() ? "" : ", ") + pair;
  return appName + " version " + version() + " (" + joined + ")";
}

}  // namespace ContainerVersion
