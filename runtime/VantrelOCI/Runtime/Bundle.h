// An OCI runtime bundle on disk: a directory holding the container's root
// filesystem folder "rootfs" and its runtime configuration "config.json".
// A thin layer over the file system: no permissions set, no locks taken.
// Failures other than a missing bundle are the file system's own errors
// (std::filesystem::filesystem_error) or the JSON reader's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "VantrelOCI/Runtime/Spec.h"

namespace VantrelOCI {

class Bundle {
 public:
  // Creates `path` and "rootfs" beneath it as needed and writes the compact
  // JSON of `spec` to "config.json", replacing any file there.
  static Bundle create(const std::filesystem::path& path, const Spec& spec);
  // The same with configuration bytes written as they are, unchecked.
  static Bundle create(const std::filesystem::path& path, std::string_view specBytes);

  // Opens the bundle at `path`; VantrelError invalidArgument "no bundle at
  // <path>" when nothing exists there.
  static Bundle load(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path configPath() const { return path_ / "config.json"; }
  std::filesystem::path rootfsPath() const { return path_ / "rootfs"; }

  Spec loadConfig() const;

  // Removes the bundle directory and everything in it; fails when it is gone.
  void remove() const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct FileManager {
  // The size of the item itself (a symbolic link is not followed); absent
  // when it cannot be examined. Never fails.
  static std::optional<std::int64_t> fileSize(const std::filesystem::path& path);
};

}  // namespace VantrelOCI
