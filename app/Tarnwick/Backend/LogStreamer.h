// The state behind one log pane: the last lines of a container's or
// machine's output log (or boot log), kept up to date while following, never
// more than a fixed number of lines. Reading and following run on the
// streamer's own thread; readers take snapshots and may wait for changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "VantrelOS/FileHandle.h"

class LogStreamer final {
 public:
  struct Container {
    std::string id;
  };
  struct Machine {
    std::string id;
  };
  using Source = std::variant<Container, Machine>;

  struct State {
    std::vector<std::string> lines;
    bool isRunning = false;
  };

  explicit LogStreamer(int maxLines);
  ~LogStreamer();
  LogStreamer(const LogStreamer&) = delete;
  LogStreamer& operator=(const LogStreamer&) = delete;

  // Shows the last `tail` lines of the chosen log (every line in the read
  // window when `tail` is below 1) and, with `follow`, the lines written
  // afterwards. A log that cannot be opened becomes one warning line.
  void start(const Source& source, bool boot, bool follow, int tail);
  // Ends reading and following and closes the log; the lines stay.
  void stop();

  State state() const;
  // Waits until `done` holds for the state or the time is up; whether it held.
  bool waitFor(const std::function<bool(const State&)>& done, std::chrono::milliseconds limit) const;
  // Called (on the streamer's thread) after every change of the state.
  void setOnChange(std::function<void()> onChange);

  // The last `maxLines` lines of a file, read backwards from its end in
  // chunks of 65,536 bytes up to 4,000,000 bytes; empty lines dropped.
  static std::vector<std::string> readTail(const VantrelOS::FileHandle& fh, long maxLines);
  // One followed chunk's lines: split at line feeds ("\r\n" ends a line as
  // "\n" does), empty pieces dropped; invalid UTF-8 gives no lines.
  static std::vector<std::string> chunkLines(const std::string& chunk);

 private:
  void run(std::stop_token stop, Source source, bool boot, bool follow, int tail);
  void follow(std::stop_token stop, const VantrelOS::FileHandle& fh);
  void append(const std::vector<std::string>& lines);
  void finish(std::optional<std::string> warning);
  void changed();

  const std::size_t maxLines_;
  mutable std::mutex lock_;
  mutable std::condition_variable changedCondition_;
  State state_;
  std::optional<VantrelOS::FileHandle> handle_;
  std::function<void()> onChange_;
  int wakeFd_ = -1;  // an eventfd that interrupts following
  std::jthread task_;
};
