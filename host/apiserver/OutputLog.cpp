/*
 * Feeds a stream's output to the log through descriptors whose closing is divided between the
 * object and its thread. With a forward descriptor, bytes run through a pipe to copy(); without
 * one, writeEnd() gives out a duplicate of the log descriptor. End of stream on the pipe ends the
 * thread, so the destructor waits as long as someone holds the write end open.
 */
#include "apiserver/OutputLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace apiserver {

namespace {

// Writes all of `bytes`; false when the descriptor no longer takes them.
bool writeAll(int descriptor, const char* bytes, std::size_t size) {
  while (size > 0) {
    // write() may take less than asked: if 4 of 10 bytes go, the next turn starts 4 bytes on with
    // 6 left.
    const auto written = ::write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

OutputLog::OutputLog(const std::filesystem::path& logFile, std::optional<VantrelOS::FileHandle> forward) {
  logFile_ = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFile_ < 0) throw std::system_error(errno, std::generic_category(), "open " + logFile.string());
  if (!forward) return;
  forward_ = ::fcntl(forward->fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (forward_ < 0) {
    // No destructor runs when a constructor throws, so open descriptors are closed by hand, with
    // errno saved first because close() may change it.
    const int error = errno;
    ::close(logFile_);
    throw std::system_error(error, std::generic_category(), "dup");
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(logFile_);
    ::close(forward_);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  copier_ = std::thread([this] { copy(readEnd_, logFile_, forward_); });
}

OutputLog::~OutputLog() {
  // A write end that was not handed out must close before the join, or copy() would wait for an
  // end of stream that cannot come.
  if (writeEnd_ >= 0) ::close(writeEnd_);
  if (copier_.joinable()) copier_.join();
  for (const int descriptor : {readEnd_, logFile_})
    if (descriptor >= 0) ::close(descriptor);
}

VantrelOS::FileHandle OutputLog::writeEnd() {
  // Handed over whole: the handle closes our descriptor once a request holds it.
  if (writeEnd_ >= 0) return VantrelOS::FileHandle(std::exchange(writeEnd_, -1), true);
  const int log = ::fcntl(logFile_, F_DUPFD_CLOEXEC, 0);
  if (log < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return VantrelOS::FileHandle(log, true);
}

void OutputLog::copy(int readEnd, int logFile, int forward) {
  char buffer[16384];
  bool forwarding = true;
  for (;;) {
    const auto count = ::read(readEnd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const auto size = static_cast<std::size_t>(count);
    (void)writeAll(logFile, buffer, size);
    // Once a write fails this stays false, while reading goes on so that the log still gets the
    // rest.
    if (forwarding) forwarding = writeAll(forward, buffer, size);
  }
  // The requester's reader sees the end of the stream with the process's.
  ::close(forward);
}

}  // namespace apiserver
