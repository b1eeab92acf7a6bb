// The outside ext4 and tar tools as peers: images made by mkfs.ext4 -d,
// what debugfs reads from an image, and what bsdtar lists in an archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ext4test {

struct MkfsOptions {
  std::uint32_t blockSize = 4096;
  bool journal = true;
  std::uint64_t size = 32 << 20;
  std::vector<std::string> extraOptions;
};

// `mkfs.ext4 -d source` into a new image file; throws with mkfs's report on failure.
void mkfsFromTree(const std::filesystem::path& source, const std::filesystem::path& image,
                  const MkfsOptions& options);

// Runs the commands in one debugfs session; the output of each, in order.
std::vector<std::string> debugfs(const std::filesystem::path& image,
                                 const std::vector<std::string>& commands);

struct DebugfsEntry {
  std::uint32_t inode = 0;
  std::uint32_t mode = 0;
  std::string name;
  friend auto operator<=>(const DebugfsEntry&, const DebugfsEntry&) = default;
};
// The entries of `ls -p`: unused entries, "." and ".." left out.
std::vector<DebugfsEntry> parseListing(const std::string& output);

// One leaf of `ex`: blocks [physicalStart, physicalEnd) hold logical blocks from logicalStart.
struct DebugfsExtent {
  std::uint64_t logicalStart = 0;
  std::uint64_t physicalStart = 0;
  std::uint64_t physicalEnd = 0;
};
std::vector<DebugfsExtent> parseExtents(const std::string& output);

// One member of `bsdtar -tv --numeric-owner`.
struct TarMember {
  std::string mode;  // "-rw-r--r--"; the first letter is the type, "h" for a hard link
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::string symlinkTarget;
  std::string hardlinkTarget;
  friend bool operator==(const TarMember&, const TarMember&) = default;
};
// Members by path (a directory's without its trailing "/"); the order is `order`.
struct TarListing {
  std::map<std::string, TarMember> members;
  std::vector<std::string> order;
};
TarListing bsdtarList(const std::filesystem::path& archive);

}  // namespace ext4test
