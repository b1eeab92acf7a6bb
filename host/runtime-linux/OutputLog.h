// A container's output log: what its init process writes to standard output
// and error, appended to one file by the runtime service, which lives as
// long as the container does. So the log goes on being written while the
// client that attached, or the API server, is gone.
//
// Each output stream is a writer of its own. It passes every chunk on to
// the client's descriptor, when the client gave one, and appends to the log
// whole lines only, so that the two streams never cut into each other's
// lines. A line is held back until its newline comes, the stream ends, or
// it has grown to `longestHeldLine` bytes; then what is held is written as
// it is, cut where no UTF-8 character is split. A client descriptor that
// fails (its reader has gone) is closed and forwarding ends; the log goes on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Vantrel/Writer.h"
#include "VantrelOS/FileHandle.h"

namespace runtimelinux {

class OutputLog : public std::enable_shared_from_this<OutputLog> {
 public:
  static constexpr std::size_t longestHeldLine = 64 * 1024;

  // Opens `file` for appending, making it when missing; throws the POSIX
  // error when it cannot.
  static std::shared_ptr<OutputLog> open(const std::filesystem::path& file);
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // The writer of one output stream; `forward` is the client's descriptor,
  // which the writer closes when the stream is closed.
  std::shared_ptr<Vantrel::Writer> stream(std::optional<VantrelOS::FileHandle> forward);

 private:
  class Stream;
  explicit OutputLog(int descriptor) : descriptor_(descriptor) {}

  // All of `bytes`, with nothing of another stream inside them; the POSIX
  // error that stopped the writing, or 0.
  int append(std::span<const char> bytes);

  const int descriptor_;
  std::mutex mutex_;
};

}  // namespace runtimelinux
