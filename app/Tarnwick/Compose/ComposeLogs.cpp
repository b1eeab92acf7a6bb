// Printing a project's container logs with name prefixes and following them
// while the containers run. The platform keeps each container's output in
// a file and hands out descriptors on it: the backlog is read back from the
// file, and following watches the files for appended data.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/LogStreamer.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/LinePrinter.h"
#include "VantrelExtras/CancellationError.h"

namespace Compose {

namespace {

using namespace std::chrono_literals;

// The most bytes taken by one read; larger growth is read in several rounds.
constexpr std::size_t readSize = 65536;

// Swallows a failed close, so that the remaining handles still get closed and an exception already
// being handled is not replaced by another.
void closeQuietly(const VantrelOS::FileHandle& handle) {
  try {
    handle.close();
  } catch (...) {
  }
}

void closeAll(const std::vector<LogStream>& streams) {
  for (const auto& stream : streams) closeQuietly(stream.handle);
}

// Sleeps for the pause, cut short by a stop request, which is then reported as an exception.
// Nothing notifies the condition variable.
void waitFor(std::chrono::steady_clock::duration pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
}

// Reads what the streams' files gain and hands it to the line printer, on
// a thread of its own, until it is stopped. A log is a regular file, which
// poll() always reports readable, so growth is noticed through inotify on
// the open files themselves.
class LogFollower {
 public:
  // Keeps references to the streams and the printer, so both must outlive the follower. The thread
  // starts last, once the descriptors, watches and polling flag it reads are set.
  LogFollower(const std::vector<LogStream>& streams, LinePrinter& printer)
      : streams_(streams), printer_(printer) {
    watcher_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (const auto& stream : streams_) {
      // This link leads to the file already open, so no log path is needed and the watch is on the
      // very file being read.
      const auto path = "/proc/self/fd/" + std::to_string(stream.handle.fileDescriptor());
      // One file that cannot be watched turns on polling for the whole set, since a single poll()
      // call waits for them all.
      if (watcher_ < 0 || ::inotify_add_watch(watcher_, path.c_str(), IN_MODIFY) < 0) polling_ = true;
    }
    thread_ = std::thread([this] { run(); });
  }

  // The write makes the eventfd readable and so ends poll(). The join must come before the closes,
  // because the thread uses both descriptors until it returns.
  ~LogFollower() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    if (watcher_ >= 0) ::close(watcher_);
    if (wake_ >= 0) ::close(wake_);
  }

  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

 private:
  // Reads every file to its end before it waits. Data that arrives after a file was read leaves an
  // event queued, so poll() returns at once and the next round picks it up.
  void run() {
    std::vector<std::uint8_t> buffer(readSize);
    while (true) {
      for (const auto& stream : streams_) {
        const int fd = stream.handle.fileDescriptor();
        ssize_t count;
        while ((count = ::read(fd, buffer.data(), buffer.size())) > 0)
          printer_.emit(stream.prefix, stream.name,
                        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
      }
      // poll() ignores a negative descriptor, so a missing watcher does no harm here and the
      // timeout does the work.
      pollfd waits[2] = {{watcher_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A file inotify cannot watch is looked at twice a second.
      if (::poll(waits, 2, polling_ ? 500 : -1) < 0 && errno != EINTR) return;
      if (waits[1].revents) return;
      char events[4096];
      // The events' contents do not matter, as all files are read again anyway. They are drained
      // so that poll() does not fire again for the same change; the descriptor is non-blocking, so
      // the loop ends when the queue is empty.
      while (watcher_ >= 0 && ::read(watcher_, events, sizeof events) > 0) {
      }
    }
  }

  const std::vector<LogStream>& streams_;
  LinePrinter& printer_;
  int watcher_ = -1;
  int wake_ = -1;
  bool polling_ = false;
  std::thread thread_;
};

bool anyRunning(const std::set<std::string>& ids) {
  try {
    for (const auto& record : ContainerService::listContainers()) {
      if (ids.contains(record.id) && record.state() == Tarnwick::ContainerState::running) return true;
    }
  } catch (...) {
    // Ends following as if nothing ran.
  }
  return false;
}

}  // namespace

// A write may take just part of the text, so it goes on from where the last one stopped and
// repeats an interrupted call. On another error the rest of the text is dropped.
void writeToStandardOutput(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const auto count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

// Keeps the first handle and closes the others, which would otherwise stay open unused. The caller
// has to close the one it gets.
std::optional<VantrelOS::FileHandle> openLogHandle(const std::string& id) {
  try {
    const auto handles = ContainerAPIClient::ContainerClient().logs(id);
    for (std::size_t i = 1; i < handles.size(); ++i) closeQuietly(handles[i]);
    if (handles.empty() || handles[0].fileDescriptor() < 0) return std::nullopt;
    return handles[0];
  } catch (...) {
    return std::nullopt;
  }
}

// Unknown service names are refused before anything is listed or opened. A service without a
// container, or whose log cannot be opened, is left out silently.
void logs(const Plan& plan, const std::vector<std::string>& services, std::optional<std::int64_t> tail,
          const std::set<std::string>& skipBacklogFor, bool follow, const Output& output,
          std::stop_token stop) {
  std::set<std::string> planned;
  for (const auto& service : plan.services) planned.insert(service.service);
  for (const auto& key : services) {
    if (!planned.contains(key)) throw Error::noSuchService(key);
  }
  const std::set<std::string> wanted =
      services.empty() ? planned : std::set(services.begin(), services.end());
  std::set<std::string> ids;
  for (const auto& record : ContainerService::listContainers()) ids.insert(record.id);

  std::vector<const ServicePlan*> shown;
  std::size_t width = 0;
  for (const auto& service : plan.services) {
    if (!wanted.contains(service.service) || !ids.contains(service.name)) continue;
    shown.push_back(&service);
    width = std::max(width, service.name.size());
  }
  std::vector<LogStream> streams;
  for (const auto* service : shown) {
    auto handle = openLogHandle(service->name);
    if (!handle) continue;
    // Pads names to the longest one so that the bars line up: beside "worker", "web" gets three
    // spaces before its "  | ".
    streams.push_back({service->name + std::string(width - service->name.size(), ' ') + "  | ", service->name,
                       *handle, !skipBacklogFor.contains(service->service)});
  }
  followLogStreams(std::move(streams), tail, follow, output, stop);
}

// Takes over the handles and closes them when it is done. The backlog is printed stream by stream;
// followed output is mixed as it arrives.
void followLogStreams(std::vector<LogStream> streams, std::optional<std::int64_t> tail, bool follow,
                      const Output& output, std::stop_token stop) {
  // Text buffered earlier must be out first, as output may write straight to the descriptor and
  // overtake it.
  std::cout.flush();
  std::fflush(stdout);
  if (streams.empty()) return;

  for (const auto& stream : streams) {
    const int fd = stream.handle.fileDescriptor();
    // The end is noted before the backlog is read, and the offset is set back to it afterwards.
    // Following therefore starts from there, and what was appended in the meantime is not missed.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) end = 0;
    long count = 0;
    if (stream.backlog) {
      // No tail means the whole backlog, and a negative one counts as 0. A stream whose backlog is
      // skipped also keeps 0.
      count = !tail ? std::numeric_limits<long>::max() : static_cast<long>(std::max<std::int64_t>(*tail, 0));
    }
    for (const auto& line : LogStreamer::readTail(stream.handle, count)) output(stream.prefix + line + "\n");
    ::lseek(fd, end, SEEK_SET);
  }
  if (!follow) {
    closeAll(streams);
    return;
  }

  std::set<std::string> followed;
  for (const auto& stream : streams) followed.insert(stream.name);
  LinePrinter printer(output);
  try {
    // Lives inside the try block so that its thread is joined before the handles are closed, on
    // the normal path and when an exception leaves the block.
    LogFollower follower(streams, printer);
    do {
      waitFor(2s, stop);
    } while (anyRunning(followed));
    // The last words of a container that just stopped.
    waitFor(1s, stop);
  } catch (...) {
    closeAll(streams);
    throw;
  }
  closeAll(streams);
}

}  // namespace Compose
