/*
 * Relays bytes both ways between two descriptors until both directions have ended, then closes
 * them. start makes the descriptors non-blocking and arms a read wait per direction on the serial
 * queue; a ready source leads through handleRead to copy, which splices through a pipe or copies
 * through a buffer. If the destination is full, reading is suspended and a write wait drains the
 * pending bytes, after which reading resumes. A direction ends through endReadSide, and the second
 * one to finish closes both descriptors and wakes waitForCompletion.
 */
#include "VantrelOS/BidirectionalRelay.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "VantrelOS/SigpipeBlocked.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelOS {

using VantrelExtras::LogMetadata;

namespace {

// How a copy run stopped: drained when the source has nothing for now, blocked when bytes are left
// pending for the destination, eof when the source has ended.
enum class CopyResult { drained, blocked, eof };

// The pipe between the two ends of a direction that splices: bytes move from
// the source into the pipe and on into the destination inside the kernel.
constexpr int pipeCapacity = 1 << 20;

// splice(2) moves bytes between these kinds without a copy through the relay.
bool canSplice(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return S_ISSOCK(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode);
}

// The copy loops run until a call reports EAGAIN, so a blocking descriptor would hold up the queue
// and the opposite direction with it. The flag belongs to the open file description, so duplicates
// of the descriptor become non-blocking too.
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

// The wait handlers hold a shared pointer to this state, which keeps the Direction references they
// capture valid until they have run. The directions need no lock because they stay on the queue;
// the completion state and the count of active directions are also touched from other threads and
// have a mutex each.
struct BidirectionalRelay::State : std::enable_shared_from_this<State> {
  using Descriptor = asio::posix::stream_descriptor;

  // One direction; touched only on the queue.
  struct Direction {
    int from;
    int to;
    // Both pointers refer to the descriptors of the State and are set in start; each descriptor is
    // the source of one direction and the destination of the other.
    Descriptor* source = nullptr;
    Descriptor* destination = nullptr;
    std::vector<std::uint8_t> buffer;
    // A new read wait needs readSourceExists set and the other three flags clear. readCancelled is
    // final, while readSuspended lasts only until the pending bytes are gone or the direction
    // ends.
    bool readSourceExists = false;
    bool readCancelled = false;
    bool readSuspended = false;
    bool readWaiting = false;
    // Set while bytes wait for the destination. Clearing it stops the write watch, as both
    // armWrite and a wait already under way check it.
    bool writeSourceExists = false;
    bool writeWaiting = false;
    std::vector<std::uint8_t> pendingData;
    std::size_t pendingOffset = 0;
    // Where both ends allow it, bytes go through a pipe with splice(2); the
    // bytes in the pipe are this direction's pending bytes then.
    UniqueDescriptor pipeRead;
    UniqueDescriptor pipeWrite;
    std::size_t pipeSize = 0;
    std::size_t inPipe = 0;
    bool splices() const { return pipeRead.valid(); }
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

  // Goes from pending to completed, by way of waiting if someone waits before the end; completed
  // is final.
  enum class Completion { pending, waiting, completed };
  std::mutex completionMutex;
  std::condition_variable completed;
  Completion completion = Completion::pending;

  void logAt(spdlog::level::level_enum level, std::string_view message, const LogMetadata& metadata) {
    if (log) VantrelExtras::logEvent(*log, level, message, metadata);
  }

  // --- on the queue ---

  void start() {
    if (canSplice(fd1) && canSplice(fd2)) {
      openPipe(d1);
      openPipe(d2);
    }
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
    // At most one read wait is outstanding per direction, so repeated calls are harmless, and a
    // suspended or cancelled direction stays unarmed.
    if (!d.readSourceExists || d.readCancelled || d.readSuspended || d.readWaiting) return;
    d.readWaiting = true;
    d.source->async_wait(Descriptor::wait_read, [self = shared_from_this(), &d](std::error_code error) {
      d.readWaiting = false;
      if (error || d.readCancelled) return;
      self->handleRead(d);
      // A wait fires once, so it has to be armed again; this does nothing if handleRead has
      // suspended or ended the direction.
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

  // A direction without its pipe copies through its buffer instead.
  static void openPipe(Direction& d) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    d.pipeRead.reset(ends[0]);
    d.pipeWrite.reset(ends[1]);
    // A larger pipe moves more per call; the default size is kept where the
    // user's pipe allowance is used up.
    ::fcntl(ends[1], F_SETPIPE_SZ, pipeCapacity);
    // The kernel may round the requested size up or refuse it, so the size in force is read back;
    // it bounds each splice into the pipe.
    const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
    d.pipeSize = size > 0 ? static_cast<std::size_t>(size) : 65536;
  }

  static void closePipe(Direction& d) {
    d.pipeRead.reset();
    d.pipeWrite.reset();
    d.inPipe = 0;
  }

  CopyResult copy(Direction& d) {
    if (d.splices()) {
      // splice(2) has no flag that suppresses SIGPIPE, so this guard has to live across the whole
      // run of splices.
      SigpipeBlocked sigpipe;
      const auto result = spliceCopy(d, sigpipe);
      // An empty result comes only from the splice into an empty pipe, so closing the pipe below
      // loses no bytes.
      if (result) return *result;
      // The kernel cannot splice between these two; plain copies from now on.
      closePipe(d);
    }
    return copyThroughBuffer(d);
  }

  // Source to pipe, pipe to destination, until the source has nothing more
  // or the destination takes no more; none when splicing is refused.
  std::optional<CopyResult> spliceCopy(Direction& d, SigpipeBlocked& sigpipe) {
    constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
      // The pipe is empty here: everything spliced in went on out.
      const ssize_t count = ::splice(d.from, nullptr, d.pipeWrite.get(), nullptr, d.pipeSize, flags);
      if (count == 0) return CopyResult::eof;
      if (count < 0) {
        // With the pipe empty, EAGAIN cannot stem from a full pipe; it means that the source has
        // nothing to read for now.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return CopyResult::drained;
        if (errno == EINTR) continue;
        if (errno == EINVAL) return std::nullopt;
        throw VantrelError(VantrelError::Code::internalError,
                           "read failed: fd " + std::to_string(d.from) + ", errno " + std::to_string(errno));
      }
      d.inPipe = static_cast<std::size_t>(count);
      const SpliceOut out = spliceOut(d, sigpipe);
      switch (out.result) {
        case SpliceOut::Result::empty:
          continue;
        case SpliceOut::Result::blocked:
          return CopyResult::blocked;
        case SpliceOut::Result::refused:
          // What is in the pipe goes on through the buffer.
          takeBackPipe(d);
          // Reported as blocked even if the destination has room: the caller then arms a write
          // wait, and drainPending sends the bytes taken back.
          return CopyResult::blocked;
        case SpliceOut::Result::failed:
          if (out.error == 0)
            throw VantrelError(VantrelError::Code::internalError,
                               "zero-byte write on fd " + std::to_string(d.to));
          throw VantrelError(VantrelError::Code::internalError, "write failed: fd " + std::to_string(d.to) +
                                                                    ", errno " + std::to_string(out.error));
      }
    }
  }

  // Moves the pipe's bytes into the pending bytes and closes the pipe.
  void takeBackPipe(Direction& d) {
    d.pendingData.resize(d.inPipe);
    d.pendingOffset = 0;
    std::size_t taken = 0;
    // The pipe's read end is non-blocking, so running dry ends the loop instead of hanging it, and
    // pendingData is then cut to what was really read.
    while (taken < d.inPipe) {
      const ssize_t n = ::read(d.pipeRead.get(), d.pendingData.data() + taken, d.inPipe - taken);
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    d.pendingData.resize(taken);
    closePipe(d);
  }

  struct SpliceOut {
    enum class Result { empty, blocked, refused, failed } result;
    int error = 0;  // for failed: the errno, 0 for a write that took nothing
  };

  // Moves the pipe's bytes on to the destination.
  static SpliceOut spliceOut(Direction& d, SigpipeBlocked& sigpipe) {
    constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (d.inPipe > 0) {
      const ssize_t n = ::splice(d.pipeRead.get(), nullptr, d.to, nullptr, d.inPipe, flags);
      if (n > 0) {
        // A partial move keeps the rest in the pipe: of 100000 bytes, a splice of 65536 leaves
        // 34464 for the next round.
        d.inPipe -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return {SpliceOut::Result::failed, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {SpliceOut::Result::blocked};
      if (errno == EINVAL) return {SpliceOut::Result::refused};
      if (errno == EPIPE) sigpipe.raised();
      return {SpliceOut::Result::failed, errno};
    }
    return {SpliceOut::Result::empty};
  }

  CopyResult copyThroughBuffer(Direction& d) {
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
          // Keeps the unsent tail: with 4096 bytes read and 1000 written, 3096 become pending.
          // They are copied out, so the buffer is free for reuse.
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
      // The destination is also the other direction's source, so on a socket this full shutdown
      // makes that direction see an end as well, and the relay can close.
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
        metadata["pendingBytes"] = std::to_string(pendingBytes(d));
        logAt(spdlog::level::debug, "write blocked, applying backpressure", metadata);
        // Without the suspension, the armRead that follows this call would wait again, and the
        // next copy would replace the pending bytes or their count.
        if (d.readSourceExists && !d.readCancelled && !d.readSuspended) d.readSuspended = true;
        d.writeSourceExists = true;
        armWrite(d);
        break;
      }
      case CopyResult::eof:
        logAt(spdlog::level::debug, "source EOF", fds);
        endReadSide(d);
        // Only the write half is shut, so a socket's peer sees the end of the data while the
        // opposite direction may go on.
        if (::shutdown(d.to, SHUT_WR) != 0)
          logAt(spdlog::level::debug, "shutdown(SHUT_WR) failed",
                {{"fd", std::to_string(d.to)}, {"errno", std::to_string(errno)}});
        break;
    }
  }

  static std::size_t pendingBytes(const Direction& d) {
    return d.splices() ? d.inPipe : d.pendingData.size() - d.pendingOffset;
  }

  void drainPending(Direction& d) {
    if (pendingBytes(d) == 0) return;
    int error = 0;
    if (d.splices()) {
      SpliceOut out{SpliceOut::Result::empty};
      {
        SigpipeBlocked sigpipe;
        out = spliceOut(d, sigpipe);
      }
      switch (out.result) {
        case SpliceOut::Result::empty:
          resumeReading(d);
          return;
        case SpliceOut::Result::blocked:
          return;
        case SpliceOut::Result::refused:
          takeBackPipe(d);
          // This recurses at most one level, since takeBackPipe has closed the pipe and the inner
          // call takes the buffer branch.
          return drainPending(d);
        case SpliceOut::Result::failed:
          error = out.error;
          break;
      }
    } else {
      // One write is made per wake-up. Of 3096 pending bytes, writing 2000 moves the offset to
      // 2000 and leaves 1096 for the wait that armWrite sets next.
      const ssize_t n = writeWithoutSignal(d.to, d.pendingData.data() + d.pendingOffset,
                                           d.pendingData.size() - d.pendingOffset);
      if (n > 0) {
        d.pendingOffset += static_cast<std::size_t>(n);
        if (d.pendingOffset == d.pendingData.size()) resumeReading(d);
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      error = n < 0 ? errno : 0;
    }
    logAt(spdlog::level::warn, "write error during pending drain",
          {{"destinationFd", std::to_string(d.to)}, {"errno", std::to_string(error)}});
    // Cleared so that the armWrite which follows in the wait handler does not go on watching a
    // failed destination.
    d.writeSourceExists = false;
    endReadSide(d);
    if (::shutdown(d.to, SHUT_RDWR) != 0)
      logAt(spdlog::level::warn, "shutdown(SHUT_RDWR) failed after drain error",
            {{"fd", std::to_string(d.to)}, {"errno", std::to_string(errno)}});
  }

  void resumeReading(Direction& d) {
    d.writeSourceExists = false;
    d.pendingData.clear();
    d.pendingOffset = 0;
    logAt(spdlog::level::debug, "backpressure relieved, resuming reads",
          {{"sourceFd", std::to_string(d.from)}, {"destinationFd", std::to_string(d.to)}});
    if (d.readSourceExists && !d.readCancelled && d.readSuspended) {
      // Must be cleared first, as armRead ignores a suspended direction.
      d.readSuspended = false;
      armRead(d);
    }
  }

  // Cancels the direction's read watch. Its cancel handler runs afterwards
  // as a separate piece of work on the queue, so that whatever the current
  // handler still does with the descriptors (the shutdown that follows an end
  // of file) happens before they can be closed.
  void endReadSide(Direction& d) {
    // readCancelled is never cleared, so a direction queues its cancel handler once however often
    // it is ended, and activeDirections is counted down once for it.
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
    closePipe(d);
    bool last;
    {
      std::lock_guard guard(activeMutex);
      // Both directions use both descriptors, so going from 2 to 1 closes nothing; the direction
      // that brings the count to 0 closes the two together.
      last = --activeDirections == 0;
    }
    if (last) closeBoth();
  }

  void closeBoth() {
    logAt(spdlog::level::debug, "closing fds", {{"fd1", std::to_string(fd1)}, {"fd2", std::to_string(fd2)}});
    // Outstanding waits end with "aborted" and touch nothing.
    for (auto* descriptor : {&descriptor1, &descriptor2}) {
      // release takes the descriptor back from Asio, leaving the closing to the two close calls
      // below; otherwise the stream_descriptor destructors would close the same numbers again.
      std::error_code ignored;
      (*descriptor)->cancel(ignored);
      (*descriptor)->release();
    }
    ::close(fd1);
    ::close(fd2);
    // Completion is announced after the closes, so whoever sees it can rely on the relay no longer
    // using either descriptor.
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
    // Set before the waits are armed, because a direction may end right away and count down.
    state_->activeDirections = 2;
  }
  state_->queue.sync([state = state_] { state->start(); });
}

void BidirectionalRelay::stop() {
  state_->queue.sync([state = state_] {
    // Bytes still pending are dropped, not flushed. The closing follows in later work on the
    // queue, so waitForCompletion tells when it is done. Before start both calls have no effect,
    // as readSourceExists is still false.
    state->endReadSide(state->d1);
    state->endReadSide(state->d2);
  });
}

void BidirectionalRelay::waitForCompletion() {
  std::unique_lock guard(state_->completionMutex);
  switch (state_->completion) {
    case State::Completion::completed:
      return;
    // Only one caller may wait at a time: a second call during the wait aborts the process,
    // whereas calls after completion return at once.
    case State::Completion::waiting:
      std::fputs("waitForCompletion called multiple times\n", stderr);
      std::abort();
    case State::Completion::pending:
      state_->completion = State::Completion::waiting;
      state_->completed.wait(guard, [&] { return state_->completion == State::Completion::completed; });
  }
}

bool BidirectionalRelay::completed() const {
  std::lock_guard guard(state_->completionMutex);
  return state_->completion == State::Completion::completed;
}

}  // namespace VantrelOS
