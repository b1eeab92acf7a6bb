/*
 * Finds executables on a search path and supplies the process's PATH and environment. The
 * one-argument lookPath and getEnv both take PATH from getCurrentPath, so they share its fallback.
 */
#include "VantrelOS/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace VantrelOS {

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat status {};
  // Directories are refused because X_OK on them means search permission, not that they can be
  // run.
  if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string Path::getCurrentPath() {
  const char* value = std::getenv("PATH");
  return value != nullptr ? value : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

std::map<std::string, std::string> Path::getEnv() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    // Split at the first '=', so "A=b=c" gives "A" and "b=c"; for a repeated name the first entry
    // stays.
    result.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  result["PATH"] = getCurrentPath();
  return result;
}

std::optional<std::string> Path::findPath(const std::optional<std::vector<std::string>>& environment) {
  if (!environment) return std::nullopt;
  static constexpr std::string_view prefix = "PATH=";
  for (const auto& entry : *environment) {
    // A bare "PATH=" yields an empty string, not nullopt.
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> Path::lookPath(const std::string& name) {
  return lookPath(name, getCurrentPath());
}

std::optional<std::filesystem::path> Path::lookPath(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return std::filesystem::absolute(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  // For "/bin:/sbin" start runs 0, 5, 11; 11 is past the size of 10 and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string entry = path.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::absolute(entry) / name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace VantrelOS
