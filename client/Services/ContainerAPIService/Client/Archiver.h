// Packs a directory tree (or one file) into an archive, the caller choosing
// path by path what goes in, under which name and with which owner, group and
// permission bits. The digest it returns identifies what was archived, not
// the archive file: SHA-256 over each member's canonical description and
// content, so unchanged files give the same digest whatever the format or
// compression.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelOCI/SHA256.h"

namespace ContainerAPIClient {

class Archiver {
 public:
  Archiver() = delete;

  // One member as the caller chose it; absent values come from the item.
  struct ArchiveEntryInfo {
    std::filesystem::path pathOnHost;
    // Its text, as given, is the member's name in the archive.
    std::filesystem::path pathInArchive;
    std::optional<std::uint32_t> owner;
    std::optional<std::uint32_t> group;
    std::optional<std::uint16_t> permissions;
  };

  class Error : public std::exception {
   public:
    enum class Kind { fileDoesNotExist, failedToCreateInputStream, failedToReadFile, failedToCreateEntry };

    static Error fileDoesNotExist(const std::filesystem::path& path);
    static Error failedToCreateInputStream(const std::filesystem::path& path);
    // `cause` is the reading error's text, when there is one.
    static Error failedToReadFile(const std::filesystem::path& path, std::optional<std::string> cause);
    static Error failedToCreateEntry();

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Error(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    Kind kind_;
    std::string description_;
  };

  // Called once per candidate path, in archive order; none leaves it out.
  using Chooser = std::function<std::optional<ArchiveEntryInfo>(const std::filesystem::path&)>;

  // Replaces whatever is at `destination`. The members are the items below a
  // source directory in sorted order of their relative paths (the directory
  // itself gets no entry), or a single-file source. Symbolic links are stored
  // as links; `followSymlinks` is accepted for callers and changes nothing.
  // On failure no destination file is left behind.
  static VantrelOCI::SHA256Value compress(
      const std::filesystem::path& source, const std::filesystem::path& destination, bool followSymlinks,
      const VantrelArchive::ArchiveWriterConfiguration& writerConfiguration, const Chooser& closure);
};

}  // namespace ContainerAPIClient
