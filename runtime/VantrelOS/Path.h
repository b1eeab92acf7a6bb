// Executable lookup on a search path, and the PATH of an environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VantrelOS {

class Path {
 public:
  Path() = delete;

  // $PATH, or "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" when unset.
  static std::string getCurrentPath();
  // The process environment, with PATH always present (see getCurrentPath).
  static std::map<std::string, std::string> getEnv();
  // The value of the first "PATH=" entry of a "key=value" list.
  static std::optional<std::string> findPath(const std::optional<std::vector<std::string>>& environment);

  static std::optional<std::filesystem::path> lookPath(const std::string& name);
  // A name holding "/" is checked as it stands; any other is searched in the
  // ":"-separated entries of `path` in order (empty entries are skipped).
  static std::optional<std::filesystem::path> lookPath(const std::string& name, const std::string& path);
};

}  // namespace VantrelOS
