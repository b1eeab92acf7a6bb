/*
 * Turns the words of a build command into a BuildWords value, expanding a leading tilde in its
 * paths.
 */
#include "Tarnwick/Main/BuildWords.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Modes {

// "~bob/app" has its slash at index 4, so the user is "bob" and "/app" is put after that user's
// home. A bare "~" prefers HOME over the user database. When no home is found, the path comes back
// unchanged.
std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* variable = std::getenv("HOME"); variable && *variable) {
      home = variable;
    } else if (const passwd* entry = ::getpwuid(::getuid())) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = ::getpwnam(user.c_str())) {
    home = entry->pw_dir;
  }
  if (home.empty()) return path;
  return home + (slash == std::string::npos ? "" : path.substr(slash));
}

std::optional<BuildWords> parseBuildWords(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::optional<std::string> tag;
  std::optional<std::string> dockerfile;
  std::optional<std::string> context;
  bool noCache = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    if (word == "-t" || word == "--tag") {
      // An option that ends the list without a value is ignored.
      if (i + 1 < words.size()) tag = words[++i];
    } else if (word == "-f" || word == "--file") {
      if (i + 1 < words.size()) dockerfile = words[++i];
    } else if (word == "--no-cache") {
      noCache = true;
    } else {
      // Any other word is the context, and the last one wins.
      context = word;
    }
  }
  // A tag and a context are both required.
  if (!tag || !context) return std::nullopt;
  BuildWords result;
  result.contextDir = expandTilde(*context);
  result.dockerfilePath = dockerfile ? expandTilde(*dockerfile) : result.contextDir + "/Dockerfile";
  result.tag = *tag;
  result.noCache = noCache;
  return result;
}

}  // namespace Modes
