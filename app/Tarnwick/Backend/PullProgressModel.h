// The state behind the pull sheet: one pull at a time through the facade,
// its progress events turned into a log of lines (at most 500), a completed
// fraction, a status line with byte and item counts, and the outcome. The
// pull runs on a thread of the model's own; readers take snapshots and may
// wait for changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TerminalProgress/ProgressUpdateEvent.h"

class PullProgressModel final {
 public:
  static constexpr std::size_t logLimit = 500;

  struct State {
    std::vector<std::string> lines;
    bool isRunning = false;
    std::optional<bool> succeeded;
    std::optional<double> fraction;
    std::optional<std::string> statusLine;
  };

  using Progress = std::function<void(const std::vector<TerminalProgress::ProgressUpdateEvent>&)>;
  // Pulls a reference, reporting progress; throws its failure.
  using Puller = std::function<void(const std::string& reference, const Progress& progress)>;

  // Pulls through ContainerService::pullImage.
  PullProgressModel();
  explicit PullProgressModel(Puller puller);
  // Waits for the pulls it started to end.
  ~PullProgressModel();
  PullProgressModel(const PullProgressModel&) = delete;
  PullProgressModel& operator=(const PullProgressModel&) = delete;

  // Starts pulling `reference` and returns at once; a pull in progress is
  // asked to stop and forgotten.
  void start(const std::string& reference);
  // Asks the running pull to stop and marks the model as not running. The
  // images service finishes a pull it has begun, so the pull's own last line
  // and outcome still arrive when it ends.
  void cancel();

  State state() const;
  bool waitFor(const std::function<bool(const State&)>& done, std::chrono::milliseconds limit) const;

 private:
  void consume(const std::vector<TerminalProgress::ProgressUpdateEvent>& events);
  void updateProgress();
  void finish(std::optional<std::string> failure);

  Puller puller_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  State state_;
  std::string currentDescription_;
  std::int64_t size_ = 0;
  std::int64_t totalSize_ = 0;
  std::int64_t items_ = 0;
  std::int64_t totalItems_ = 0;
  std::string itemsName_ = "items";
  std::optional<std::size_t> task_;  // index into pulls_ of the running pull
  std::vector<std::jthread> pulls_;
};
