#include "ContainerCommands/LogFile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "ContainerCommands/Machine/MachineLogText.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UTF8.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerCommands {

namespace {

constexpr std::size_t blockSize = 1024;
// How long following waits for a change before it looks again anyway.
constexpr int followPollMilliseconds = 1000;

[[noreturn]] void failFile(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

off_t seekEnd(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) failFile("seek to the end of the log");
  return end;
}

// What is left of the file from the descriptor's position.
std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failFile("read the log");
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// A file cut shorter than the position would never be read again: following
// goes on from its new end. False when the descriptor cannot be positioned.
bool keepPositionWithinFile(int fd) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  if (status.st_size < position && ::lseek(fd, 0, SEEK_END) < 0) return false;
  return true;
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

bool printWholeLog(int fd) {
  const std::string bytes = readToEnd(fd);
  if (bytes.empty()) return false;
  if (!VantrelExtras::isValidUTF8(bytes))
    throw VantrelError(VantrelError::Code::internalError, "failed to convert container logs to utf8");
  writeOut(trimmedNewlines(bytes) + "\n");
  return true;
}

void printLastLines(int fd, std::int64_t wanted) {
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0));
  off_t offset = seekEnd(fd);
  std::vector<std::string> lines;
  std::string buffer;
  while (lines.size() < n && offset > 0) {
    const off_t block = std::min<off_t>(blockSize, offset);
    offset -= block;
    std::string chunk(static_cast<std::size_t>(block), '\0');
    for (std::size_t read = 0; read < chunk.size();) {
      const ssize_t got =
          ::pread(fd, chunk.data() + read, chunk.size() - read, offset + static_cast<off_t>(read));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failFile("read the log");
      if (got == 0) {
        chunk.resize(read);
        break;
      }
      read += static_cast<std::size_t>(got);
    }
    buffer.insert(0, chunk);
    if (VantrelExtras::isValidUTF8(buffer)) lines = nonEmptyLines(buffer);
  }
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t index = first; index < lines.size(); ++index) writeOut(lines[index] + "\n");
}

// Prints every line appended after the descriptor's position. Each read is
// split on its own, as the data came; a read that ends inside a character
// prints nothing. The position is never moved past bytes not yet read, so a
// line written while the earlier output was printed is still followed.
void followLog(int fd) {
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  VantrelOS::UniqueDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() >= 0)
    ::inotify_add_watch(watch.get(), ("/proc/self/fd/" + std::to_string(fd)).c_str(), IN_MODIFY);
  for (;;) {
    const std::string data = readToEnd(fd);
    if (data.empty()) {
      if (!keepPositionWithinFile(fd)) return;
      if (watch.get() >= 0) {
        pollfd changed{.fd = watch.get(), .events = POLLIN, .revents = 0};
        if (::poll(&changed, 1, followPollMilliseconds) > 0) {
          char events[4096];
          while (::read(watch.get(), events, sizeof events) > 0) {
          }
        }
      } else {
        ::poll(nullptr, 0, followPollMilliseconds);
      }
      continue;
    }
    if (!VantrelExtras::isValidUTF8(data)) continue;
    for (const std::string& line : nonEmptyLines(data)) writeOut(line + "\n");
  }
}

namespace {

extern "C" void endQuietly(int) {
  ::_exit(0);
}

}  // namespace

void endQuietlyOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = endQuietly;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace ContainerCommands
