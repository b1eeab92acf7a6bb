// Browsing the files of a running container: list one directory, delete a
// path, copy a file out to the host or in from it. Listing and deleting run
// fixed shell scripts in the container with the path as a positional
// parameter, never pasted into the script, so any character in a path is
// safe; copies go through the platform's own copy operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "JSONCoding/Date.h"

namespace ContainerService {

struct FileEntry {
  std::string name;
  bool isDirectory = false;  // a link to a directory is not one
  bool isSymlink = false;
  std::int64_t size = 0;
  std::optional<JSONCoding::Date> mtime;

  const std::string& id() const { return name; }
  // "/<name>" in "/", else "<directory>/<name>".
  std::string path(const std::string& directory) const;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Sorted: directories first, then by name without regard to letter case.
// CLIError "list <path>" when the path is no accessible directory or the
// image cannot list it.
std::vector<FileEntry> listDirectory(const std::string& containerId, const std::string& path);
// Removes the file or tree. CLIError "delete <path>".
void deletePath(const std::string& containerId, const std::string& path);
// CLIError "download <container path>".
void downloadFile(const std::string& containerId, const std::string& containerPath,
                  const std::filesystem::path& destination);
// Into the directory under the file's own name, mode 0644. CLIError
// "upload <file name>".
void uploadFile(const std::string& containerId, const std::filesystem::path& hostURL,
                const std::string& directory);

// The listing parsers and the order, shared with the tests.
std::vector<FileEntry> parseStat(const std::string& text);
std::vector<FileEntry> parseLs(const std::string& text);
std::vector<FileEntry> sortEntries(std::vector<FileEntry> entries);

}  // namespace ContainerService

template <>
struct std::hash<ContainerService::FileEntry> {
  std::size_t operator()(const ContainerService::FileEntry& entry) const noexcept;
};
