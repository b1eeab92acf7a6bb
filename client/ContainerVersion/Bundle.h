// An application bundle: a directory named "<name>.app" whose Contents
// folder holds the executable (Contents/MacOS) and the information property
// list (Contents/Info.plist).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ContainerVersion {

class Bundle {
 public:
  // The bundle at a directory, or nothing when it is not a readable directory.
  static std::optional<Bundle> at(const std::filesystem::path& directory);

  // The bundle enclosing an executable: the path with links resolved (kept
  // as given when that fails), less its last three components, when what
  // remains ends in ".app".
  static std::optional<Bundle> appBundle(const std::filesystem::path& executablePath);

  const std::filesystem::path& bundlePath() const { return path_; }

  // A string value of Contents/Info.plist; nothing when the file, the key or
  // a string under it is missing, or the file is not a property list.
  std::optional<std::string> infoString(const std::string& key) const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace ContainerVersion
