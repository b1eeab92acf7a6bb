// Image-layer archives written entry by entry, so tests can hold exactly the
// entries they need (whiteouts, hard links in any order, devices) in a plain,
// gzip or zstd pax tar file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VantrelArchive/FileResourceType.h"
#include "VantrelArchive/Format.h"

namespace ext4test {

struct LayerEntry {
  std::string path;
  VantrelArchive::FileResourceType type = VantrelArchive::FileResourceType::regular;
  std::uint16_t permissions = 0644;
  std::string data;
  std::optional<std::string> symlinkTarget;
  std::optional<std::string> hardlink;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // Seconds since 1970; absent gives a fixed time with a fraction.
  std::optional<double> modificationTime;
  std::map<std::string, std::vector<std::uint8_t>> xattrs;

  static LayerEntry file(std::string path, std::string data = "", std::uint16_t permissions = 0644);
  static LayerEntry directory(std::string path, std::uint16_t permissions = 0755);
  static LayerEntry symlink(std::string path, std::string target);
  static LayerEntry hardLink(std::string path, std::string target);
  // An empty regular file named ".wh." + name inside `directory`.
  static LayerEntry whiteout(const std::string& directory, const std::string& name);
  static LayerEntry opaque(const std::string& directory);
};

// Writes the entries, in order, as a pax tar archive through the filter.
void writeLayer(const std::filesystem::path& file, const std::vector<LayerEntry>& entries,
                VantrelArchive::Filter filter = VantrelArchive::Filter::none);

}  // namespace ext4test
