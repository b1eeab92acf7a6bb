/*
 * Sends each output stream's bytes two ways: by whole lines to a shared log file, and as they come
 * to the client's descriptor. A Stream gathers bytes under its own mutex, and append then takes
 * the log's mutex until its bytes are written, so the locks are taken in that order. Each Stream
 * holds the OutputLog by shared pointer, which keeps the file open until the last stream is gone.
 */
#include "OutputLog.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "VantrelOS/NoSignalWrite.h"
#include "VantrelOS/SigpipeBlocked.h"

namespace runtimelinux {

namespace {

bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// Where to cut `text` at or before `at` (< its size) so that no character
// is split; `at` itself when the bytes there are not UTF-8.
std::size_t characterBoundary(const std::string& text, std::size_t at) {
  // With `at` 65536 and a three-byte character starting at 65535, the byte at 65536 is a
  // continuation byte and the one before it is not, so the cut falls at 65535. A UTF-8 character
  // has at most four bytes, hence the limit of four steps.
  for (std::size_t back = 0; back < 4 && back < at; ++back)
    if (!isContinuationByte(text[at - back])) return at - back;
  return at;
}

// Writes all of `bytes` into the client's descriptor, waiting while a
// non-blocking one is full; false once it takes no more.
bool forwardAll(int descriptor, std::span<const std::uint8_t> bytes) {
  VantrelOS::SigpipeBlocked sigpipe;
  while (!bytes.empty()) {
    const auto written = VantrelOS::writeWithoutSignal(descriptor, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) sigpipe.raised();
    // Only a full non-blocking descriptor is worth waiting for; another error ends the forwarding.
    // A poll cut short by a signal leaves revents at 0, and the write is tried again.
    if (errno != EAGAIN) return false;
    pollfd writable{descriptor, POLLOUT, 0};
    if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
    if (writable.revents & (POLLERR | POLLNVAL)) return false;
  }
  return true;
}

}  // namespace

class OutputLog::Stream final : public Vantrel::Writer {
 public:
  Stream(std::shared_ptr<OutputLog> log, std::optional<VantrelOS::FileHandle> forward)
      : log_(std::move(log)), forward_(std::move(forward)) {}
  ~Stream() override { close(); }

  void write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    held_.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Nothing flushes after the close, so late bytes are logged at once, newline or not.
    if (closed_) {
      logHeld(held_.size());
    } else {
      // With "ab", a newline and "cd" held, "ab" and the newline are logged and "cd" waits.
      if (const auto lastNewline = held_.rfind('\n'); lastNewline != std::string::npos)
        logHeld(lastNewline + 1);
      while (held_.size() > longestHeldLine) logHeld(characterBoundary(held_, longestHeldLine));
    }
    if (forward_ && !forwardAll(forward_->fileDescriptor(), data)) {
      spdlog::info("the client no longer reads a container's output; it goes on to the log only");
      closeForward();
    }
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    logHeld(held_.size());
    // Its reader sees the end of the stream.
    closeForward();
  }

 private:
  // Under mutex_: the first `count` held bytes go to the log.
  void logHeld(std::size_t count) {
    if (count == 0) return;
    if (const int error = log_->append(std::span(held_.data(), count)); error != 0 && !logFailed_) {
      logFailed_ = true;
      spdlog::warn("a container's output could not be written to its log: {}", std::strerror(error));
    }
    // The bytes go even when the append failed, so that a log that cannot be written does not make
    // the held text grow.
    held_.erase(0, count);
  }

  void closeForward() {
    if (!forward_) return;
    try {
      forward_->close();
    } catch (const std::exception&) {
      // Closed already: the descriptor is gone either way.
    }
    forward_.reset();
  }

  const std::shared_ptr<OutputLog> log_;
  std::mutex mutex_;
  std::optional<VantrelOS::FileHandle> forward_;
  std::string held_;
  bool closed_ = false;
  bool logFailed_ = false;
};

std::shared_ptr<OutputLog> OutputLog::open(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  return std::shared_ptr<OutputLog>(new OutputLog(descriptor));
}

OutputLog::~OutputLog() {
  ::close(descriptor_);
}

std::shared_ptr<Vantrel::Writer> OutputLog::stream(std::optional<VantrelOS::FileHandle> forward) {
  return std::make_shared<Stream>(shared_from_this(), std::move(forward));
}

int OutputLog::append(std::span<const char> bytes) {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    const auto written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // A write that takes nothing and reports no error is treated as a full disk, since trying
    // again could loop forever.
    if (written == 0) return ENOSPC;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace runtimelinux
