// What a container process writes to one of its streams, kept as text for a
// test (or a benchmark) to read or wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "Vantrel/Writer.h"

namespace testsupport {

class CollectingWriter : public Vantrel::Writer {
 public:
  void write(std::span<const std::uint8_t> data) override {
    std::lock_guard guard(mutex_);
    text_.append(data.begin(), data.end());
    changed_.notify_all();
  }
  void close() override {}
  std::string text() const {
    std::lock_guard guard(mutex_);
    return text_;
  }
  // True once the text holds `what`, within 30 seconds.
  bool waitFor(const std::string& what) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(30),
                             [&] { return text_.find(what) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace testsupport
