/*
 * Carries signals out of signal context to ordinary callbacks. catchSignal sends the number as one
 * byte into a socket pair, the loop thread reads the bytes, and deliver() calls the watchers of
 * each number. The watcher tables are guarded by mutex_, which is released while callbacks run.
 * delivering_ and idle_ let unwatch() wait for a delivery under way.
 */
#include "VantrelOS/SignalWatcher.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "VantrelOS/POSIXError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

namespace {

// The write end the signal handler uses; -1 once the loop is gone.
std::atomic<int> wakeFd{-1};

extern "C" void catchSignal(int signalNumber) {
  // send() may change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  const int fd = wakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full socket drops the arrival: signals of one kind merge anyway.
    (void)::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  errno = saved;
}

class Loop {
 public:
  static Loop& shared() {
    static Loop loop;
    return loop;
  }

  std::uint64_t watch(int signalNumber, SignalWatcher::Callback callback) {
    std::lock_guard guard(mutex_);
    // The number travels as a single unsigned byte, so anything above 255 could not be told apart
    // on the reading side.
    if (signalNumber <= 0 || signalNumber >= NSIG || signalNumber > 255) return 0;
    Signal& signal = signals_[signalNumber];
    // Only the first watcher installs the handler; installing it again would overwrite the saved
    // disposition with catchSignal itself.
    if (signal.watchers.empty()) {
      struct sigaction action {};
      action.sa_handler = catchSignal;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      if (::sigaction(signalNumber, &action, &signal.previous) != 0) {
        // Removes the entry that operator[] has just made, so a later attempt starts afresh.
        signals_.erase(signalNumber);
        return 0;
      }
    }
    const std::uint64_t id = ++lastId_;
    signal.watchers.emplace(id, std::move(callback));
    owners_.emplace(id, signalNumber);
    return id;
  }

  void unwatch(std::uint64_t id) {
    std::unique_lock guard(mutex_);
    const auto owner = owners_.find(id);
    // An id that is unknown, already removed, or the 0 of a failed watch is ignored.
    if (owner == owners_.end()) return;
    const int signalNumber = owner->second;
    owners_.erase(owner);
    Signal& signal = signals_[signalNumber];
    signal.watchers.erase(id);
    if (signal.watchers.empty()) {
      ::sigaction(signalNumber, &signal.previous, nullptr);
      signals_.erase(signalNumber);
    }
    // A delivery already under way may still hold the callback; wait for it
    // unless that delivery is this very thread.
    if (std::this_thread::get_id() != thread_.get_id()) idle_.wait(guard, [&] { return !delivering_; });
  }

  ~Loop() {
    // Cleared first, so that signals arriving from here on find -1 and send nothing to a
    // descriptor about to close.
    wakeFd.store(-1);
    io_.stop();
    thread_.join();
  }

 private:
  struct Signal {
    struct sigaction previous {};
    std::map<std::uint64_t, SignalWatcher::Callback> watchers;
  };

  Loop() : reader_(io_) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) throwPOSIXError();
    reader_.assign(fds[0]);
    writeEnd_.reset(fds[1]);
    wakeFd.store(writeEnd_.get());
    // The first read must be queued before the thread starts, since run() returns at once when the
    // context has no work.
    readNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  void readNext() {
    reader_.async_read_some(asio::buffer(buffer_), [this](std::error_code error, std::size_t count) {
      if (error) return;
      for (std::size_t i = 0; i < count; ++i) deliver(buffer_[i]);
      readNext();
    });
  }

  void deliver(int signalNumber) {
    std::unique_lock guard(mutex_);
    const auto found = signals_.find(signalNumber);
    if (found == signals_.end()) return;
    // Working on a copy also lets a callback add or remove watches without disturbing this loop.
    const auto watchers = found->second.watchers;  // callbacks run without the lock
    delivering_ = true;
    guard.unlock();
    for (const auto& [id, callback] : watchers) callback(signalNumber);
    guard.lock();
    delivering_ = false;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool delivering_ = false;
  std::map<int, Signal> signals_;
  std::map<std::uint64_t, int> owners_;
  // Incremented before use, so ids start at 1 and 0 stays free to mean failure.
  std::uint64_t lastId_ = 0;

  asio::io_context io_;
  asio::posix::stream_descriptor reader_;
  UniqueDescriptor writeEnd_;
  std::array<unsigned char, 64> buffer_{};
  std::thread thread_;
};

}  // namespace

std::uint64_t SignalWatcher::watch(int signalNumber, Callback callback) {
  return Loop::shared().watch(signalNumber, std::move(callback));
}

void SignalWatcher::unwatch(std::uint64_t watchId) {
  Loop::shared().unwatch(watchId);
}

}  // namespace VantrelOS
