// A pipe for a process's standard streams, and reading what arrives on a
// descriptor with a time limit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "VantrelOS/FileHandle.h"

namespace testsupport {

// What arrives on the descriptor until `expected` is in it, the end of
// input, or the limit. A regular file (a log) may still grow: with a text
// expected, its end now is not its end for good.
inline std::string readArriving(int descriptor, const std::optional<std::string>& expected,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  struct stat status {};
  const bool growing = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && expected;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (expected && text.find(*expected) != std::string::npos) break;
    pollfd wanted{descriptor, POLLIN, 0};
    if (::poll(&wanted, 1, 200) <= 0) continue;
    char buffer[4096];
    const auto count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 || (count == 0 && !growing)) break;
    if (count == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// One close-on-exec pipe; each end is closed with the value unless handed on.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // An end for a process (a request that stores it closes ours).
  std::optional<VantrelOS::FileHandle> giveWriteEnd() {
    return VantrelOS::FileHandle(std::exchange(writeEnd, -1), true);
  }
  std::optional<VantrelOS::FileHandle> giveReadEnd() {
    return VantrelOS::FileHandle(std::exchange(readEnd, -1), true);
  }

  // What arrives until `expected` is in it, the end of input, or 30 seconds.
  std::string readUntil(const std::string& expected) const { return readArriving(readEnd, expected); }
  // Everything until the end of input (30 seconds at most).
  std::string readAll() const { return readArriving(readEnd, std::nullopt); }
  // What has arrived so far, without waiting for more.
  std::string available() const {
    std::string text;
    for (;;) {
      pollfd readable{readEnd, POLLIN, 0};
      if (::poll(&readable, 1, 0) <= 0 || !(readable.revents & POLLIN)) return text;
      char buffer[4096];
      const auto count = ::read(readEnd, buffer, sizeof buffer);
      if (count <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // Whether the writer's side has been closed (within 10 seconds).
  bool endSeen() const {
    pollfd readable{readEnd, POLLIN, 0};
    if (::poll(&readable, 1, 10000) <= 0) return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
  }
  void write(const std::string& text) const {
    ASSERT_EQ(::write(writeEnd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int readEnd = -1;
  int writeEnd = -1;
};

}  // namespace testsupport
