#include "VantrelOS/BidirectionalRelay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/LogMetadata.h"
#include "VantrelOS/NoSignalWrite.h"
#include "VantrelOS/SerialQueueStrand.h"

namespace VantrelOS {

using VantrelExtras::LogMetadata;

namespace {

enum class CopyResult { drained, blocked, eof };

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    throw VantrelError(VantrelError::Code::internalError, "fcntl F_GETFL failed on fd " + std::to_string(fd) +
                                                              ": errno " + std::to_string(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw VantrelError(
        VantrelError::Code::internalError,
        "fcntl F_SETFL O_NONBLOCK failed on fd " + std::to_string(fd) + ": errno " + std::to_string(errno));
}

}  // namespace

struct BidirectionalRelay::State : std::enable_shared_from_this<State> {
  using Descriptor = asio::posix::stream_descriptor;

  // One direction; touched only on the queue.
  struct Direction {
    int from;
    int to;
    Descriptor* source = nullptr;
    Descriptor* destination = nullptr;
    std::vector<std::uint8_t> buffer;
    bool readSourceExists = false;
    bool readCancelled = false;
    bool readSuspended = false;
    bool readWaiting = false;
    bool writeSourceExists = false;
    bool writeWaiting = false;
    std::vector<std::uint8_t> pendingData;
    std::size_t pendingOffset = 0;
  };

  State(int fd1, int fd2, SerialQueue queue, std::shared_ptr<spdlog::logger> log)
      : fd1(fd1), fd2(fd2), queue(std::move(queue)), log(std::move(log)) {
    const auto page = static_cast<std::size_t>(::getpagesize());
    d1.from = fd1;
    d1.to = fd2;
    d1.buffer.resize(page);
    d2.from = fd2;
    d2.to = fd1;
    d2.buffer.resize(page);
  }

  int fd1;
  int fd2;
  SerialQueue queue;
  std::shared_ptr<spdlog::logger> log;
  std::optional<Descriptor> descriptor1;
  std::optional<Descriptor> descriptor2;
  Direction d1;
  Direction d2;

  std::mutex activeMutex;
  int activeDirections = 0;

  enum class Completion { pending, waiting, completed };
  std::mutex completionMutex;
  std::condition_variable completed;
  Completion completion = Completion::pending;

  void logAt(spdlog::level::level_enum level, std::string_view message, const LogMetadata& metadata) {
    if (log) VantrelExtras::logEvent(*log, level, message, metadata);
  }

  // --- on the queue ---

  void start() {
    descriptor1.emplace(queue.strand().executor, fd1);
    descriptor2.emplace(queue.strand().executor, fd2);
    d1.source = &*descriptor1;
    d1.destination = &*descriptor2;
    d2.source = &*descriptor2;
    d2.destination = &*descriptor1;
    d1.readSourceExists = d2.readSourceExists = true;
    armRead(d1);
    armRead(d2);
  }

  void armRead(Direction& d) {
    if (!d.readSourceExists || d.readCancelled || d.readSuspended || d.readWaiting) return;
    d.readWaiting = true;
    d.source->async_wait(Descriptor::wait_read, [self = shared_from_this(), &d](std::error_code error) {
      d.readWaiting = false;
      if (error || d.readCancelled) return;
      self->handleRead(d);
      self->armRead(d);
    });
  }

  void armWrite(Direction& d) {
    if (!d.writeSourceExists || d.writeWaiting) return;
    d.writeWaiting = true;
    d.destination->async_wait(Descriptor::wait_write, [self = shared_from_this(), &d](std::error_code error) {
      d.writeWaiting = false;
      if (error || !d.writeSourceExists) return;
      self->drainPending(d);
      self->armWrite(d);
    });
  }

  CopyResult copy(Direction& d) {
    if (d.buffer.empty()) throw VantrelError(VantrelError::Code::invalidState, "buffer has no base address");
    for (;;) {
      const ssize_t count = ::read(d.from, d.buffer.data(), d.buffer.size());
      if (count == 0) return CopyResult::eof;
      if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return CopyResult::drained;
        if (errno == EINTR) continue;
        throw VantrelError(VantrelError::Code::internalError,
                           "read failed: fd " + std::to_string(d.from) + ", errno " + std::to_string(errno));
      }
      std::size_t written = 0;
      const auto total = static_cast<std::size_t>(count);
      while (written < total) {
        const ssize_t n = writeWithoutSignal(d.to, d.buffer.data() + written, total - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n == 0) {
          throw VantrelError(VantrelError::Code::internalError,
                             "zero-byte write on fd " + std::to_string(d.to));
        } else if (errno == EINTR) {
          continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.pendingData.assign(d.buffer.begin() + static_cast<long>(written), d.buffer.begin() + count);
          d.pendingOffset = 0;
          return CopyResult::blocked;
        } else {
          throw VantrelError(VantrelError::Code::internalError,
                             "write failed: fd " + std::to_string(d.to) + ", errno " + std::to_string(errno));
        }
      }
    }
  }

  void handleRead(Direction& d) {
    const LogMetadata fds{{"sourceFd", std::to_string(d.from)}, {"destinationFd", std::to_string(d.to)}};
    CopyResult result;
    try {
      result = copy(d);
    } catch (const VantrelError& error) {
      LogMetadata metadata = fds;
      metadata["error"] = error.description();
      logAt(spdlog::level::warn, "I/O error", metadata);
      endReadSide(d);
      if (::shutdown(d.to, SHUT_RDWR) != 0)
        logAt(spdlog::level::warn, "shutdown(SHUT_RDWR) failed",
              {{"fd", std::to_string(d.to)}, {"errno", std::to_string(errno)}});
      return;
    }
    switch (result) {
      case CopyResult::drained:
        break;
      case CopyResult::blocked: {
        LogMetadata metadata = fds;
        metadata["pendingBytes"] = std::to_string(d.pendingData.size());
        logAt(spdlog::level::debug, "write blocked, applying backpressure", metadata);
        if (d.readSourceExists && !d.readCancelled && !d.readSuspended) d.readSuspended = true;
        d.writeSourceExists = true;
        armWrite(d);
        break;
      }
      case CopyResult::eof:
        logAt(spdlog::level::debug, "source EOF", fds);
        endReadSide(d);
        if (::shutdown(d.to, SHUT_WR) != 0)
          logAt(spdlog::level::debug, "shutdown(SHUT_WR) failed",
                {{"fd", std::to_string(d.to)}, {"errno", std::to_string(errno)}});
        break;
    }
  }

  void drainPending(Direction& d) {
    if (d.pendingOffset >= d.pendingData.size()) return;
    const ssize_t n = writeWithoutSignal(d.to, d.pendingData.data() + d.pendingOffset,
                                         d.pendingData.size() - d.pendingOffset);
    if (n > 0) {
      d.pendingOffset += static_cast<std::size_t>(n);
      if (d.pendingOffset < d.pendingData.size()) return;
      d.writeSourceExists = false;
      d.pendingData.clear();
      d.pendingOffset = 0;
      logAt(spdlog::level::debug, "backpressure relieved, resuming reads",
            {{"sourceFd", std::to_string(d.from)}, {"destinationFd", std::to_string(d.to)}});
      if (d.readSourceExists && !d.readCancelled && d.readSuspended) {
        d.readSuspended = false;
        armRead(d);
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    const int error = n < 0 ? errno : 0;
    logAt(spdlog::level::warn, "write error during pending drain",
          {{"destinationFd", std::to_string(d.to)}, {"errno", std::to_string(error)}});
    d.writeSourceExists = false;
    endReadSide(d);
    if (::shutdown(d.to, SHUT_RDWR) != 0)
      logAt(spdlog::level::warn, "shutdown(SHUT_RDWR) failed after drain error",
            {{"fd", std::to_string(d.to)}, {"errno", std::to_string(errno)}});
  }

  // Cancels the direction's read watch. Its cancel handler runs afterwards
  // as a separate piece of work on the queue, so that whatever the current
  // handler still does with the descriptors (the shutdown that follows an end
  // of file) happens before they can be closed.
  void endReadSide(Direction& d) {
    if (!d.readSourceExists || d.readCancelled) return;
    d.readSuspended = false;
    d.readCancelled = true;
    queue.async([self = shared_from_this(), &d] { self->readSourceCancelled(d); });
  }

  void readSourceCancelled(Direction& d) {
    // The write watch goes, pending bytes are dropped.
    d.writeSourceExists = false;
    d.pendingData.clear();
    d.pendingOffset = 0;
    bool last;
    {
      std::lock_guard guard(activeMutex);
      last = --activeDirections == 0;
    }
    if (last) closeBoth();
  }

  void closeBoth() {
    logAt(spdlog::level::debug, "closing fds", {{"fd1", std::to_string(fd1)}, {"fd2", std::to_string(fd2)}});
    // Outstanding waits end with "aborted" and touch nothing.
    for (auto* descriptor : {&descriptor1, &descriptor2}) {
      std::error_code ignored;
      (*descriptor)->cancel(ignored);
      (*descriptor)->release();
    }
    ::close(fd1);
    ::close(fd2);
    std::lock_guard guard(completionMutex);
    completion = Completion::completed;
    completed.notify_all();
  }
};

BidirectionalRelay::BidirectionalRelay(int fd1, int fd2, std::optional<SerialQueue> queue,
                                       std::shared_ptr<spdlog::logger> log)
    : state_(std::make_shared<State>(fd1, fd2, queue ? *queue : SerialQueue(queueLabel), std::move(log))) {}

void BidirectionalRelay::start() {
  setNonBlocking(state_->fd1);
  setNonBlocking(state_->fd2);
  {
    std::lock_guard guard(state_->activeMutex);
    state_->activeDirections = 2;
  }
  state_->queue.sync([state = state_] { state->start(); });
}

void BidirectionalRelay::stop() {
  state_->queue.sync([state = state_] {
    state->endReadSide(state->d1);
    state->endReadSide(state->d2);
  });
}

void BidirectionalRelay::waitForCompletion() {
  std::unique_lock guard(state_->completionMutex);
  switch (state_->completion) {
    case State::Completion::completed:
      return;
    case State::Completion::waiting:
      std::fputs("waitForCompletion called multiple times\n", stderr);
      std::abort();
    case State::Completion::pending:
      state_->completion = State::Completion::waiting;
      state_->completed.wait(guard, [&] { return state_->completion == State::Completion::completed; });
  }
}

}  // namespace VantrelOS
