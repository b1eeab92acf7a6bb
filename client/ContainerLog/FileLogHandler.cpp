/*
 * Formats an event as a line with a UTC time stamp and appends it to a file through writeLine. The
 * constructor opens the file once; copies of the handler share that descriptor, and the last one
 * to go closes it.
 */
#include "ContainerLog/FileLogHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include "ContainerLog/LineWriter.h"
#include "ContainerLog/LogTimestamp.h"

namespace ContainerLog {

// Owns the descriptor. It cannot be copied, since a second owner would close the same descriptor
// again.
class FileLogHandler::File {
 public:
  explicit File(int descriptor) : descriptor_(descriptor) {}
  ~File() { ::close(descriptor_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

FileLogHandler::FileLogHandler(std::string label, std::string category, const std::filesystem::path& path)
    : label_(std::move(label)), category_(std::move(category)) {
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // O_APPEND puts every write at the end of the file as it is then, whoever
  // else appends to it.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) throw FileLogFailure::openFailed();
  file_ = std::make_shared<const File>(descriptor);
}

// The category moves with the metadata. With it: `<time> [info] label category ["id": v]:
// message`. Without it: `<time> [info] label: category message`.
std::string FileLogHandler::line(const LogEvent& event, std::chrono::system_clock::time_point now) const {
  const Metadata merged = event.metadata ? mergedMetadata(metadata(), *event.metadata) : metadata();
  std::string text = utcTimestamp(now);
  text.append(" [").append(levelName(event.level)).append("] ").append(label_);
  if (!merged.empty()) {
    text.append(" ").append(category_).append(" ").append(metadataDescription(merged)).append(": ");
  } else {
    text.append(": ").append(category_).append(" ");
  }
  text.append(event.message).append("\n");
  return text;
}

void FileLogHandler::log(const LogEvent& event) {
  writeLine(file_->descriptor(), line(event, std::chrono::system_clock::now()));
}

}  // namespace ContainerLog
