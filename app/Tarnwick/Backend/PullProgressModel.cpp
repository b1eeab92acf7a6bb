/*
 * Runs image pulls on background threads and turns their events into a state that readers copy or
 * wait on. Each start adds a thread that calls the puller; its events go through consume, and its
 * end, normal or thrown, through finish. State and counters are guarded by lock_, and changes are
 * announced through changed_ so that waitFor can test again.
 */
#include "Tarnwick/Backend/PullProgressModel.h"

#include <algorithm>

#include "ContainerCommands/Output/ByteCount.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "VantrelError/VantrelError.h"

namespace {

// Sizes below 1 show as "0 B", which keeps a negative count from turning into a huge unsigned
// value.
std::string sizeText(std::int64_t bytes) {
  return bytes < 1 ? "0 B" : ContainerCommands::formatByteCount(static_cast<std::uint64_t>(bytes));
}

}  // namespace

PullProgressModel::PullProgressModel()
    : PullProgressModel([](const std::string& reference, const Progress& progress) {
        ContainerService::pullImage(reference, progress);
      }) {}

PullProgressModel::PullProgressModel(Puller puller) : puller_(std::move(puller)) {}

PullProgressModel::~PullProgressModel() {
  // lock_ is not held here: clearing joins the threads, and each may need it in consume or finish
  // before it can end. The thread's function ignores its stop token, so the join lasts until the
  // puller returns.
  for (auto& pull : pulls_) pull.request_stop();
  pulls_.clear();  // joins
}

void PullProgressModel::start(const std::string& reference) {
  std::lock_guard guard(lock_);
  if (task_) pulls_[*task_].request_stop();
  state_.lines.clear();
  state_.succeeded.reset();
  state_.fraction.reset();
  state_.statusLine.reset();
  size_ = totalSize_ = items_ = totalItems_ = 0;
  state_.isRunning = true;
  // Taken before emplace_back, so it is the index of the thread added next. Ended threads stay in
  // the vector until destruction, which keeps the indexes valid.
  task_ = pulls_.size();
  pulls_.emplace_back([this, reference](std::stop_token) {
    try {
      puller_(reference,
              [this](const std::vector<TerminalProgress::ProgressUpdateEvent>& events) { consume(events); });
      finish(std::nullopt);
    } catch (...) {
      // Catches everything because an exception leaving a thread's function would end the program.
      finish(describeError(std::current_exception()));
    }
  });
  changed_.notify_all();
}

void PullProgressModel::cancel() {
  std::lock_guard guard(lock_);
  if (task_) pulls_[*task_].request_stop();
  task_.reset();
  state_.isRunning = false;
  changed_.notify_all();
}

PullProgressModel::State PullProgressModel::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool PullProgressModel::waitFor(const std::function<bool(const State&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  // done runs with lock_ held, so it must not call state() or another method that locks. On
  // timeout the result is its last answer.
  return changed_.wait_for(guard, limit, [&] { return done(state_); });
}

void PullProgressModel::finish(std::optional<std::string> failure) {
  std::lock_guard guard(lock_);
  if (failure) {
    state_.lines.push_back("\u2717 " + *failure);
    state_.succeeded = false;
  } else {
    state_.lines.push_back("\u2713 pull complete");
    state_.fraction = 1.0;
    state_.succeeded = true;
  }
  state_.isRunning = false;
  changed_.notify_all();
}

void PullProgressModel::consume(const std::vector<TerminalProgress::ProgressUpdateEvent>& events) {
  using Kind = TerminalProgress::ProgressUpdateEvent::Kind;
  std::lock_guard guard(lock_);
  for (const auto& event : events) {
    switch (event.kind()) {
      case Kind::setDescription:
        if (event.text() != currentDescription_) {
          currentDescription_ = event.text();
          state_.lines.push_back(event.text());
        }
        break;
      case Kind::setSubDescription:
        state_.lines.push_back("  " + event.text());
        break;
      case Kind::setItemsName:
        itemsName_ = event.text();
        break;
      case Kind::addItems:
        items_ += event.value();
        updateProgress();
        break;
      case Kind::setItems:
        items_ = event.value();
        updateProgress();
        break;
      case Kind::addTotalItems:
        totalItems_ += event.value();
        updateProgress();
        break;
      case Kind::setTotalItems:
        totalItems_ = event.value();
        updateProgress();
        break;
      case Kind::addSize:
        size_ += event.value();
        updateProgress();
        break;
      case Kind::setSize:
        size_ = event.value();
        updateProgress();
        break;
      case Kind::addTotalSize:
        totalSize_ += event.value();
        updateProgress();
        break;
      case Kind::setTotalSize:
        totalSize_ = event.value();
        updateProgress();
        break;
      default:
        break;
    }
  }
  // Drops the oldest lines: with 503, the first 3 go.
  if (state_.lines.size() > logLimit)
    state_.lines.erase(state_.lines.begin(), state_.lines.end() - static_cast<long>(logLimit));
  changed_.notify_all();
}

// Expects the caller to hold lock_, as consume does. With 50 of 200 bytes the fraction is 0.25; it
// is capped at 1 if more arrives than was announced, and absent without a total. 3 of 8 items adds
// "3/8 items" to the status line.
void PullProgressModel::updateProgress() {
  if (totalSize_ >= 1)
    state_.fraction = std::min(1.0, static_cast<double>(size_) / static_cast<double>(totalSize_));
  else
    state_.fraction.reset();
  std::vector<std::string> parts;
  if (totalSize_ >= 1) parts.push_back(sizeText(size_) + " / " + sizeText(totalSize_));
  if (totalItems_ > 0)
    parts.push_back(std::to_string(items_) + "/" + std::to_string(totalItems_) + " " + itemsName_);
  if (parts.empty()) {
    state_.statusLine.reset();
    return;
  }
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? " \u00B7 " : "") + parts[i];
  state_.statusLine = line;
}
