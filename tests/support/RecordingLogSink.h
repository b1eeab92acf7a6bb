// A log sink that collects the lines logged to it and lets a test wait for
// one to appear.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class RecordingLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

  // Waits (up to 30 seconds) for exactly this line.
  void waitFor(const std::string& line) {
    waitUntilSeen([&](const std::string& l) { return l == line; }, "no log line \"" + line + "\"");
  }

  // Waits (up to 30 seconds) for a line that starts with the prefix.
  void waitForLineStartingWith(const std::string& prefix) {
    waitUntilSeen([&](const std::string& l) { return l.rfind(prefix, 0) == 0; },
                  "no log line starting \"" + prefix + "\"");
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.emplace_back(message.payload.data(), message.payload.size());
    arrived_.notify_all();
  }
  void flush_() override {}

 private:
  template <class Match>
  void waitUntilSeen(Match match, const std::string& failure) {
    std::unique_lock guard(mutex_);
    const bool seen = arrived_.wait_for(guard, std::chrono::seconds(30),
                                        [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
    ASSERT_TRUE(seen) << failure;
  }

  std::vector<std::string> lines_;
  std::condition_variable_any arrived_;
};

}  // namespace testsupport
