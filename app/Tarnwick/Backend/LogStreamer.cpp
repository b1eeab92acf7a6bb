/*
 * Feeds a log pane from a worker thread: run() opens the log handles, keeps one, loads its tail
 * and then either finishes or goes on in follow(). The state, the open handle and the change
 * callback are shared under one mutex, while changed() wakes waiters and calls the callback with
 * that mutex released. An eventfd carries the stop request into the blocking poll. start() first
 * stops the previous run, so at most one worker exists at a time.
 */
#include "Tarnwick/Backend/LogStreamer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "VantrelError/VantrelError.h"
#include "unicode/utf8.h"

namespace {

constexpr std::size_t chunkSize = 65536;
constexpr std::size_t window = 4'000'000;
const std::string warningPrefix = "\u26A0\uFE0E ";

bool validUTF8(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c;
    U8_NEXT(data, at, length, c);
    // U8_NEXT yields a negative value for an ill-formed or cut-off sequence.
    if (c < 0) return false;
  }
  return true;
}

// Splits at every newline character: LF, VT, FF, CR, NEL, LS and PS.
std::vector<std::string> splitAtNewlines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  // Empty pieces are dropped, which also makes "\r\n" a single break: the LF finds nothing left to
  // flush. The clear() gives the moved-from string a known value again.
  const auto flush = [&] {
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      flush();
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      // Skips the second byte of NEL, which would otherwise start the next line as a stray byte.
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 2;
    } else {
      line += static_cast<char>(c);
    }
  }
  flush();
  return lines;
}

}  // namespace

LogStreamer::LogStreamer(int maxLines) : maxLines_(static_cast<std::size_t>(std::max(maxLines, 0))) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LogStreamer::~LogStreamer() {
  // The worker polls wakeFd_, so it has to be joined before the descriptor is closed.
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void LogStreamer::start(const Source& source, bool boot, bool follow, int tail) {
  stop();
  {
    std::lock_guard guard(lock_);
    state_.lines.clear();
    state_.isRunning = true;
    std::uint64_t drained;
    // Clears a wake-up left by an earlier stop() whose worker had already ended; otherwise the new
    // follow() would quit at its first poll. The descriptor is non-blocking, so the loop ends once
    // the counter is zero.
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
  }
  changed();
  task_ = std::jthread(
      [this, source, boot, follow, tail](std::stop_token stop) { run(stop, source, boot, follow, tail); });
}

// Must not be called on the streamer's own thread, for example from the change callback, because
// it joins that thread.
void LogStreamer::stop() {
  if (task_.joinable()) {
    task_.request_stop();
    const std::uint64_t one = 1;
    // The stop token alone does not interrupt poll(), which waits without a time limit; this write
    // makes wakeFd_ readable.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    // Joined before lock_ is taken, since the worker needs that lock to finish its last append.
    // After the join nobody reads the handle any more, so it can be closed.
    task_.join();
  }
  bool wasRunning = false;
  {
    std::lock_guard guard(lock_);
    if (handle_) {
      try {
        handle_->close();
      } catch (const std::exception&) {
      }
      handle_.reset();
    }
    // A stop with nothing running reports no change.
    wasRunning = state_.isRunning;
    state_.isRunning = false;
  }
  if (wasRunning) changed();
}

LogStreamer::State LogStreamer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool LogStreamer::waitFor(const std::function<bool(const State&)>& done,
                          std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return changedCondition_.wait_for(guard, limit, [&] { return done(state_); });
}

void LogStreamer::setOnChange(std::function<void()> onChange) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(onChange);
}

void LogStreamer::changed() {
  std::function<void()> onChange;
  {
    // Copies the callback so that it runs without the lock; it may then call state(), which takes
    // the same non-recursive mutex.
    std::lock_guard guard(lock_);
    onChange = onChange_;
  }
  changedCondition_.notify_all();
  if (onChange) onChange();
}

void LogStreamer::append(const std::vector<std::string>& lines) {
  {
    std::lock_guard guard(lock_);
    state_.lines.insert(state_.lines.end(), lines.begin(), lines.end());
    // Drops the oldest lines: with a limit of 100, 98 lines plus 5 new ones lose the first 3.
    if (state_.lines.size() > maxLines_)
      state_.lines.erase(state_.lines.begin(),
                         state_.lines.begin() + static_cast<long>(state_.lines.size() - maxLines_));
  }
  changed();
}

void LogStreamer::finish(std::optional<std::string> warning) {
  {
    std::lock_guard guard(lock_);
    if (warning) state_.lines.push_back(warningPrefix + *warning);
    state_.isRunning = false;
  }
  changed();
}

void LogStreamer::run(std::stop_token stop, Source source, bool boot, bool follow, int tail) {
  std::vector<VantrelOS::FileHandle> handles;
  try {
    if (const auto* machine = std::get_if<Machine>(&source)) {
      for (auto& handle : MachineAPIClient::MachineClient().logs(machine->id)) handles.push_back(handle);
    } else {
      for (auto& handle : ContainerAPIClient::ContainerClient().logs(std::get<Container>(source).id))
        handles.push_back(handle);
    }
  } catch (...) {
    finish("failed to open logs: " + describeError(std::current_exception()));
    return;
  }
  // Handle 0 is the output log and handle 1 the boot log. The others are closed at once, even when
  // the wanted one turns out to be missing.
  const std::size_t wanted = boot ? 1 : 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (i == wanted) continue;
    try {
      handles[i].close();
    } catch (const std::exception&) {
    }
  }
  if (handles.size() <= wanted) {
    finish("no log stream available");
    return;
  }
  const auto handle = handles[wanted];
  {
    std::lock_guard guard(lock_);
    handle_ = handle;
  }
  // LONG_MAX lifts the line limit, leaving the read window and maxLines_ as the bounds.
  append(readTail(handle, tail < 1 ? LONG_MAX : tail));
  if (follow)
    this->follow(stop, handle);
  else
    finish(std::nullopt);
}

void LogStreamer::follow(std::stop_token stop, const VantrelOS::FileHandle& fh) {
  const int fd = fh.fileDescriptor();
  ::lseek(fd, 0, SEEK_END);
  // A log is a regular file, which poll() always reports readable: changes
  // are noticed through inotify on the open file itself.
  const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watcher < 0) return;
  const auto path = "/proc/self/fd/" + std::to_string(fd);
  ::inotify_add_watch(watcher, path.c_str(), IN_MODIFY);
  std::vector<char> buffer(chunkSize);
  while (!stop.stop_requested()) {
    // Reads to the end before waiting. The watch already exists by then, so a write after the last
    // empty read leaves an event and poll() returns at once.
    for (;;) {
      const auto count = ::read(fd, buffer.data(), buffer.size());
      if (count <= 0) break;
      const auto lines = chunkLines(std::string(buffer.data(), static_cast<std::size_t>(count)));
      if (!lines.empty()) append(lines);
    }
    pollfd waits[2] = {{watcher, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (waits[1].revents) break;
    char events[4096];
    // The events only say that something changed, so they are discarded and the file is read
    // again.
    while (::read(watcher, events, sizeof events) > 0) {
    }
  }
  ::close(watcher);
}

std::vector<std::string> LogStreamer::chunkLines(const std::string& chunk) {
  if (!validUTF8(chunk)) return {};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < chunk.size()) {
    auto end = chunk.find('\n', start);
    if (end == std::string::npos) end = chunk.size();
    auto stopAt = end;
    // A CR goes only when a line feed follows it: "a\r\nb\r" gives "a" and "b\r".
    if (stopAt > start && end < chunk.size() && chunk[stopAt - 1] == '\r') --stopAt;
    if (stopAt > start) lines.push_back(chunk.substr(start, stopAt - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LogStreamer::readTail(const VantrelOS::FileHandle& fh, long maxLines) {
  const int fd = fh.fileDescriptor();
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length <= 0) return {};
  std::string buffer;
  std::vector<std::string> lines;
  auto position = static_cast<std::size_t>(length);
  // The size is checked before each chunk, so the last one may pass the window: 61 full chunks are
  // 3,997,696 bytes, and a 62nd brings the buffer to 4,063,232.
  while (position > 0 && static_cast<long>(lines.size()) < maxLines && buffer.size() < window) {
    const std::size_t chunk = std::min(chunkSize, position);
    position -= chunk;
    ::lseek(fd, static_cast<off_t>(position), SEEK_SET);
    std::string bytes(chunk, '\0');
    std::size_t got = 0;
    while (got < chunk) {
      const auto count = ::read(fd, bytes.data() + got, chunk - got);
      if (count <= 0) break;
      got += static_cast<std::size_t>(count);
    }
    bytes.resize(got);
    buffer.insert(0, bytes);
    // The chunk's start may cut a multi-byte character. The lines of the last valid pass are kept
    // until an older chunk completes it.
    if (!validUTF8(buffer)) continue;
    // The whole buffer is split again, because the older chunk may supply the beginning of what
    // was the first line.
    lines = splitAtNewlines(buffer);
  }
  if (static_cast<long>(lines.size()) > maxLines) lines.erase(lines.begin(), lines.end() - maxLines);
  return lines;
}
