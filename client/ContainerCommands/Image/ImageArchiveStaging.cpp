/*
 * Carries archive bytes between a standard stream and a file path, and sets up the progress
 * display around that work. A TemporaryArchive chooses its path when constructed but makes no
 * file; create() has to run before openForWriting(), because the open calls do not create
 * anything. The destructor removes whatever is at the path.
 */
#include "ContainerCommands/Image/ImageArchiveStaging.h"

#include <fcntl.h>
#include <unistd.h>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"

namespace ContainerCommands::ImageArchiveStaging {

namespace fs = std::filesystem;

namespace {

// Archives travel in pieces of this size, never whole in memory.
constexpr std::size_t chunkSize = 4096;

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of programs started later.
VantrelOS::FileHandle opened(const fs::path& path, int flags, const char* failure) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw VantrelError(VantrelError::Code::internalError, failure);
  return VantrelOS::FileHandle(fd, true);
}

fs::path temporaryDirectory() {
  // The error_code overload reports failure without throwing, so the fallback to /tmp can apply.
  std::error_code error;
  fs::path directory = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : directory;
}

}  // namespace

TerminalProgress::ProgressConfig progressConfig(const std::string& description, bool countSteps) {
  TerminalProgress::ProgressConfig::Parameters p;
  p.terminal = STDERR_FILENO;
  p.description = description;
  p.itemsName = "it";
  p.showSpinner = true;
  p.showTasks = countSteps;
  p.showDescription = true;
  p.showPercent = true;
  p.showProgressBar = false;
  p.showItems = countSteps;
  p.showSize = true;
  p.showSpeed = true;
  p.showTime = true;
  p.ignoreSmallSize = false;
  // The two steps are those of ImageLoad::run(): loading the archive, then unpacking its images.
  if (countSteps) p.totalTasks = 2;
  p.width = 120;
  p.clearOnFinish = true;
  p.disableProgressUpdates = false;
  p.outputMode = TerminalProgress::ProgressConfig::OutputMode::ansi;
  return TerminalProgress::ProgressConfig(std::move(p));
}

TemporaryArchive::TemporaryArchive()
    : path_(temporaryDirectory() / (VantrelExtras::randomUUIDText() + ".tar")) {}

TemporaryArchive::~TemporaryArchive() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void TemporaryArchive::create() const {
  // O_EXCL makes creation fail if the name is already taken, and mode 0600 applies from the first
  // moment.
  const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw VantrelError(VantrelError::Code::internalError, "unable to create temporary file");
  ::close(fd);
}

VantrelOS::FileHandle TemporaryArchive::openForReading() const {
  return opened(path_, O_RDONLY, "unable to open temporary file for reading");
}

VantrelOS::FileHandle TemporaryArchive::openForWriting() const {
  return opened(path_, O_WRONLY, "unable to open temporary file for writing");
}

void copyAll(const VantrelOS::FileHandle& from, const VantrelOS::FileHandle& to) {
  for (;;) {
    const std::vector<std::uint8_t> chunk = from.read(chunkSize);
    // Only an empty read ends the copy; a short one does not, so pipes work. A 5000-byte file
    // takes reads of 4096, 904 and 0 bytes.
    if (chunk.empty()) return;
    to.write(chunk);
  }
}

}  // namespace ContainerCommands::ImageArchiveStaging
