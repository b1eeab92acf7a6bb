// `export`: the container's whole filesystem as a tar archive, written by
// the API server. To standard output, it goes through a private working
// directory and is streamed out in blocks. To a file (-o), it is written
// into a private directory beside the target and renamed over the target
// once whole, so a failed export leaves an existing file as it was; only a
// regular file is ever replaced, and a directory as the target receives
// "<id>.tar" inside it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerResource/ManagedResource.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerCommands {

namespace fs = std::filesystem;
using Code = VantrelError::Code;

namespace {

// Removes the directory and what it holds when it goes out of scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(fs::path path) : path_(std::move(path)) {}
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Where the archive goes: inside a directory, "<id>.tar"; an existing entry
// there must be a regular file (not followed through a link).
fs::path exportTarget(const fs::path& output, const std::string& id) {
  std::error_code error;
  const fs::path target = fs::is_directory(output, error) ? output / (id + ".tar") : output;
  const auto existing = fs::symlink_status(target, error);
  if (fs::exists(existing) && !fs::is_regular_file(existing))
    throw VantrelError(Code::invalidArgument, "will not replace " + target.string() + ": not a regular file");
  return target;
}

void exportToFile(const ContainerAPIClient::ContainerClient& client, const std::string& id,
                  const fs::path& output) {
  const fs::path target = exportTarget(output, id);
  // A private directory beside the target keeps the archive on the target's
  // filesystem (so the rename is atomic) and out of reach of other users.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "create a directory beside " + target.string());
  const WorkingDirectory staging{fs::path(pattern)};
  const fs::path archive = staging.path() / "archive.tar";
  client.export_(id, archive);
  fs::rename(archive, target);
}

void exportToStandardOutput(const ContainerAPIClient::ContainerClient& client, const std::string& id) {
  const fs::path directory = fs::temp_directory_path() / ContainerResource::generateLowercaseUUID();
  fs::create_directories(directory);
  const WorkingDirectory working(directory);
  const fs::path archive = directory / "archive.tar";
  client.export_(id, archive);
  VantrelOS::UniqueDescriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw VantrelError(Code::internalError, "unable to open archive for reading");
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read the archive");
    if (got == 0) break;
    if (std::fwrite(block, 1, static_cast<std::size_t>(got), stdout) != static_cast<std::size_t>(got))
      throw std::system_error(errno, std::generic_category(), "write the archive to standard output");
  }
  if (std::fflush(stdout) != 0)
    throw std::system_error(errno, std::generic_category(), "write the archive to standard output");
  if (::close(file.release()) != 0)
    throw std::system_error(errno, std::generic_category(), "close the archive");
}

}  // namespace

void Application::ContainerExport::run() {
  const ContainerAPIClient::ContainerClient client;
  if (output)
    exportToFile(client, id, *output);
  else
    exportToStandardOutput(client, id);
}

}  // namespace ContainerCommands
