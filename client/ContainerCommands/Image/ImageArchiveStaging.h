// What `image save` and `image load` put around the images service's work on
// an archive: their progress display, and the temporary archive through which
// standard input or standard output reaches the service, which only reads and
// writes archives at a file path.
#pragma once

#include <filesystem>
#include <string>

#include "TerminalProgress/ProgressConfig.h"
#include "VantrelOS/FileHandle.h"

namespace ContainerCommands::ImageArchiveStaging {

// Spinner, size, speed and time on standard error, the line erased when it
// finishes. With `countSteps` it also counts steps (of two) and items.
TerminalProgress::ProgressConfig progressConfig(const std::string& description, bool countSteps);

// "<user's temporary directory>/<new UUID>.tar". The file at that path is
// removed when the value goes, whoever made it; a failed removal is ignored.
class TemporaryArchive {
 public:
  TemporaryArchive();
  ~TemporaryArchive();
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Makes the file, empty and readable by this user only, never over a file
  // that is there already; VantrelError internalError "unable to create
  // temporary file" when it cannot.
  void create() const;
  // VantrelError internalError "unable to open temporary file for reading"
  // or "... for writing". A symbolic link is not followed.
  VantrelOS::FileHandle openForReading() const;
  VantrelOS::FileHandle openForWriting() const;

 private:
  std::filesystem::path path_;
};

// Copies everything `from` holds to `to` in reads of 4096 bytes, until a read
// returns nothing; the POSIX error of a failed read or write is thrown.
void copyAll(const VantrelOS::FileHandle& from, const VantrelOS::FileHandle& to);

}  // namespace ContainerCommands::ImageArchiveStaging
