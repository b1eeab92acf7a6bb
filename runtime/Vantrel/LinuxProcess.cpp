/*
 * Runs one guest process over its agent connection and carries its standard streams across vsock.
 * start() opens a listener for each configured stream, lets setupIO() accept the guest's
 * connections while the create call runs, then starts the process and the stdin relay. Output goes
 * from a connection through a watch to the caller's writer; input goes from the caller's reader
 * through a thread to the guest. wait() gets the exit status first, then lets output drain with
 * the help of a tracker shared with the watches. One mutex guards the changing state and is not
 * held across agent calls, so a slow guest does not block pid().
 */
#include "Vantrel/LinuxProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <system_error>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/Timeout.h"

namespace Vantrel {

namespace {

// Covers all streams together, not each one, and runs from just before the create call, so a slow
// create uses it up too.
constexpr std::uint32_t streamSetupLimitSeconds = 30;
// Comes on top of the caller's timeout: if the agent takes the full 10 seconds of wait(10), the
// call can last about 13. Without a limit, a child that inherited stdout and keeps it open would
// hold up wait().
constexpr auto outputDrainLimit = std::chrono::seconds(3);

// A VantrelError passes unchanged; anything else becomes internalError with
// the message and the failure as cause.
template <class Body>
auto wrapping(const std::string& message, Body&& body, bool passVantrelErrors) {
  try {
    return body();
  } catch (const VantrelError&) {
    // Rethrowing keeps the code, so an invalidArgument raised in start() reaches the caller as
    // such. With the flag off, even a VantrelError ends up as the cause of an internalError.
    if (passVantrelErrors) throw;
    throw VantrelError(VantrelError::Code::internalError, message, std::current_exception());
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, message, std::current_exception());
  }
}

}  // namespace

LinuxProcess::LinuxProcess(std::string id, std::optional<std::string> containerID, VantrelOCI::Spec spec,
                           Stdio io, std::optional<std::string> ociRuntimePath,
                           std::shared_ptr<VirtualMachineAgent> agent,
                           std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<spdlog::logger> logger,
                           std::function<void()> onDelete)
    : id_(std::move(id)),
      owningContainer_(std::move(containerID)),
      ioSetup_(std::move(io)),
      agent_(std::move(agent)),
      vm_(std::move(vm)),
      ociRuntimePath_(std::move(ociRuntimePath)),
      logger_(std::move(logger)),
      onDelete_(std::move(onDelete)) {
  state_.spec = std::move(spec);
}

LinuxProcess::~LinuxProcess() {
  // The relays' threads use this object; they end before it goes.
  std::unique_ptr<VantrelOS::ReadabilityWatch> stdoutWatch, stderrWatch;
  // Declared outside the locked block, so the joins happen after the mutex is released. Locals go
  // in reverse order: the stdin thread is stopped and joined first, then the watches end.
  std::optional<std::jthread> stdinRelay;
  {
    std::lock_guard guard(mutex_);
    stdoutWatch = std::move(state_.stdio.stdoutWatch);
    stderrWatch = std::move(state_.stdio.stderrWatch);
    stdinRelay = std::move(state_.stdinRelay);
  }
}

// The level is a plain int because the header only forward-declares the logger. Without a logger,
// which is the default, messages are dropped.
void LinuxProcess::log(int level, const std::string& text) const {
  if (logger_) logger_->log(static_cast<spdlog::level::level_enum>(level), text);
}

std::int32_t LinuxProcess::pid() const {
  std::lock_guard guard(mutex_);
  return state_.pid;
}

void LinuxProcess::start() {
  wrapping(
      "failed to start process",
      [&] {
        VantrelOCI::Spec spec;
        {
          std::lock_guard guard(mutex_);
          // Copied under the lock so that the long agent calls below can use the spec without
          // holding it.
          spec = state_.spec;
        }
        // The slots are fixed as stdin, stdout, stderr, and a null entry means the stream is not
        // configured. setupIO() relies on these positions.
        std::vector<std::shared_ptr<VsockListener>> listeners(3);
        try {
          if (ioSetup_.stdin) listeners[0] = vm_->listen(ioSetup_.stdin->port);
          if (ioSetup_.stdout) listeners[1] = vm_->listen(ioSetup_.stdout->port);
          if (ioSetup_.stderr) {
            // A terminal merges output and errors into one stream, so a separate stderr is
            // refused. The check throws inside the try, so listeners already opened for stdin and
            // stdout are finished below.
            if (!spec.process)
              throw VantrelError(VantrelError::Code::invalidArgument, "spec has no process to give a stderr");
            if (spec.process->terminal)
              throw VantrelError(VantrelError::Code::invalidArgument,
                                 "stderr should not be configured with terminal=true");
            listeners[2] = vm_->listen(ioSetup_.stderr->port);
          }
        } catch (...) {
          for (const auto& listener : listeners)
            if (listener) listener->finish();
          throw;
        }

        // The guest connects while the create call runs; the wait starts first.
        auto setup = std::async(std::launch::async, [this, listeners] { return setupIO(listeners); });
        std::exception_ptr createFailure;
        try {
          agent_->createProcess(id_, owningContainer_,
                                ioSetup_.stdin ? std::optional(ioSetup_.stdin->port) : std::nullopt,
                                ioSetup_.stdout ? std::optional(ioSetup_.stdout->port) : std::nullopt,
                                ioSetup_.stderr ? std::optional(ioSetup_.stderr->port) : std::nullopt,
                                ociRuntimePath_, spec, std::nullopt);
        } catch (...) {
          // Kept rather than thrown here, because the set-up task is still waiting on the
          // listeners and must be ended and collected first.
          createFailure = std::current_exception();
        }
        Connections connections;
        if (createFailure) {
          // Nobody will connect now: the set-up ends at once.
          for (const auto& listener : listeners)
            if (listener) try {
                listener->finish();
              } catch (...) {
              }
        }
        try {
          connections = setup.get();
        } catch (...) {
          // When create has failed, a set-up error is only its consequence and is dropped in
          // favour of the create failure.
          if (!createFailure) throw;
        }
        const auto closeAll = [&] {
          for (auto* connection : {&connections.stdin, &connections.stdout, &connections.stderr})
            if (*connection) try {
                (*connection)->close();
              } catch (...) {
              }
        };
        if (createFailure) {
          // Some streams may have connected before create failed, so whatever was accepted is
          // closed.
          closeAll();
          std::rethrow_exception(createFailure);
        }
        std::int32_t pid;
        try {
          pid = agent_->startProcess(id_, owningContainer_);
        } catch (...) {
          // The connections are not yet in state_ at this point, so a later deletion would not
          // find them; they are closed here. The watches were already stored by setupIO() and are
          // dropped separately.
          closeAll();
          std::lock_guard guard(mutex_);
          state_.stdio.stdoutWatch.reset();
          state_.stdio.stderrWatch.reset();
          throw;
        }
        // Must come before the lock below: startStdinRelay() takes the same non-recursive mutex
        // and would deadlock under it.
        if (connections.stdin) startStdinRelay(*connections.stdin);
        std::lock_guard guard(mutex_);
        state_.stdio.stdin = connections.stdin;
        state_.stdio.stdout = connections.stdout;
        state_.stdio.stderr = connections.stderr;
        // Set last, after everything that can fail, so pid() stays -1 when start() throws.
        state_.pid = pid;
      },
      true);
}

// Accepts one connection per listener in parallel, then attaches the output watches. It runs on
// its own thread during the create call and takes the mutex only to store the results.
LinuxProcess::Connections LinuxProcess::setupIO(std::vector<std::shared_ptr<VsockListener>> listeners) {
  auto accepted = VantrelExtras::Timeout::run(streamSetupLimitSeconds, [&](std::stop_token stop) {
    std::vector<std::future<std::optional<VantrelOS::FileHandle>>> children;
    for (const auto& listener : listeners) {
      if (!listener) {
        // An invalid future keeps the positions aligned. With only stderr configured, children is
        // {invalid, invalid, valid} and the connection lands in slots[2].
        children.emplace_back();
        continue;
      }
      children.push_back(std::async(std::launch::async, [listener, stop] {
        auto connection = listener->next(stop);
        // Each stream takes exactly one connection, so its listener is finished once the first has
        // come.
        listener->finish();
        return connection;
      }));
    }
    std::vector<std::optional<VantrelOS::FileHandle>> slots(3);
    std::exception_ptr failure;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!children[i].valid()) continue;
      try {
        slots[i] = children[i].get();
      } catch (...) {
        // The remaining futures are still collected. The error rethrown is the first in stream
        // order, not in time: if stdout and stderr both fail, stdout's is reported.
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return slots;
  });

  Connections connections{accepted[0], accepted[1], accepted[2]};
  auto tracker = std::make_shared<IoTracker>();
  // Stdin does not count, since only output has to drain: stdout and stderr give 2, stdin alone
  // gives 0.
  tracker->configuredStreams = (ioSetup_.stdout ? 1 : 0) + (ioSetup_.stderr ? 1 : 0);
  std::unique_ptr<VantrelOS::ReadabilityWatch> stdoutWatch, stderrWatch;
  if (ioSetup_.stdout && connections.stdout)
    stdoutWatch = relayOutput(*connections.stdout, ioSetup_.stdout->writer, tracker, "stdout");
  if (ioSetup_.stderr && connections.stderr)
    stderrWatch = relayOutput(*connections.stderr, ioSetup_.stderr->writer, tracker, "stderr");
  std::lock_guard guard(mutex_);
  state_.stdio.stdoutWatch = std::move(stdoutWatch);
  state_.stdio.stderrWatch = std::move(stderrWatch);
  // With no output configured no tracker is stored, and waitIoComplete() returns at once.
  if (tracker->configuredStreams >= 1) state_.ioTracker = tracker;
  return connections;
}

std::unique_ptr<VantrelOS::ReadabilityWatch> LinuxProcess::relayOutput(
    const VantrelOS::FileHandle& connection, std::shared_ptr<Writer> writer,
    std::shared_ptr<IoTracker> tracker, const char* name) {
  // The watch reads a duplicate of its own, closed when the watch has ended,
  // so that closing the connection never leaves it reading a reused number.
  const int fd = ::fcntl(connection.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "duplicating an output connection");
  // Shared by the handler's copies and separate for each stream, so stdout and stderr never
  // overwrite each other's data. One read takes at most 65536 bytes.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(65536);
  // The watch may outlive this object by one handler call: it holds only its own things.
  auto logger = logger_;
  return std::make_unique<VantrelOS::ReadabilityWatch>(
      fd,
      [logger, fd, writer, tracker, buffer, name] {
        const auto count = ::read(fd, buffer->data(), buffer->size());
        // An interrupted or empty read is not the end of the stream, so the watch goes on.
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        // End of file (0) and any other read error both count as the stream's end; otherwise
        // waitIoComplete() would wait out its whole limit.
        if (count <= 0) {
          std::lock_guard guard(tracker->mutex);
          ++tracker->ended;
          tracker->changed.notify_all();
          return false;
        }
        // A failing writer loses this chunk but not the relay: reading on keeps the guest from
        // blocking on a full connection and still lets the end be seen.
        try {
          writer->write(std::span<const std::uint8_t>(buffer->data(), static_cast<std::size_t>(count)));
        } catch (const std::exception&) {
          if (logger)
            logger->error(std::string("failed to write to ") + name + ": " +
                          describeError(std::current_exception()));
        }
        return true;
      },
      [fd] { ::close(fd); });
}

void LinuxProcess::startStdinRelay(VantrelOS::FileHandle handle) {
  if (!ioSetup_.stdin) return;
  auto reader = ioSetup_.stdin->reader;
  std::lock_guard guard(mutex_);
  // Unlike the output handlers, this thread uses the object itself, so it has to be joined before
  // the object goes.
  state_.stdinRelay.emplace([this, reader, handle](std::stop_token stop) {
    // Writing to a connection whose far end is gone raises SIGPIPE, which would by default kill
    // the whole host process. Blocked in this thread, the write fails with an error instead, which
    // is logged below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto chunks = reader->stream();
    while (auto chunk = chunks.next(stop)) {
      try {
        handle.write(*chunk);
      } catch (const std::exception&) {
        log(spdlog::level::err, "failed to write to stdin: " + describeError(std::current_exception()));
        break;
      }
    }
    log(spdlog::level::debug, "stdin relay finished, closing");
    // A stop comes from closeStdin(), which has already closed the guest's end, or from deletion
    // or destruction. Only a reader that ran out or a failed write needs the close below, so that
    // the process sees end of input.
    if (stop.stop_requested()) return;
    try {
      agent_->closeProcessStdin(id_, owningContainer_);
    } catch (const std::exception&) {
      log(spdlog::level::err, "failed to close stdin: " + describeError(std::current_exception()));
    }
  });
}

void LinuxProcess::kill(Signal signal) {
  wrapping(
      "failed to kill process", [&] { agent_->signalProcess(id_, owningContainer_, signal.rawValue); },
      false);
}

void LinuxProcess::resize(VantrelOS::Terminal::Size size) {
  wrapping(
      "failed to resize process",
      [&] { agent_->resizeProcess(id_, owningContainer_, size.size.ws_col, size.size.ws_row); }, false);
}

void LinuxProcess::closeStdin() {
  wrapping(
      "failed to close stdin",
      [&] {
        // Goes first: if the agent refuses, the exception leaves the relay running and still in
        // state_.
        agent_->closeProcessStdin(id_, owningContainer_);
        std::optional<std::jthread> relay;
        {
          std::lock_guard guard(mutex_);
          // Stopping before the join lets a relay waiting for input leave its loop and skip its
          // own close call. The join happens when relay goes out of scope, after the lock is
          // released.
          if (state_.stdinRelay) state_.stdinRelay->request_stop();
          relay = std::move(state_.stdinRelay);
          // Moving from an optional leaves it engaged with an empty thread, so it is cleared
          // explicitly.
          state_.stdinRelay.reset();
        }
      },
      false);
}

ExitStatus LinuxProcess::wait(std::optional<std::int64_t> timeoutInSeconds) {
  auto status = wrapping(
      "failed to wait on process",
      [&] { return agent_->waitProcess(id_, owningContainer_, timeoutInSeconds); }, true);
  // Reached only when the agent gave a status; if waiting failed or timed out with an error, the
  // output is not drained.
  waitIoComplete();
  return status;
}

void LinuxProcess::waitIoComplete() {
  std::shared_ptr<IoTracker> tracker;
  {
    std::lock_guard guard(mutex_);
    // The shared pointer keeps the tracker alive while waiting without mutex_, which pid() and the
    // other methods need meanwhile.
    tracker = state_.ioTracker;
  }
  if (!tracker) return;
  {
    std::unique_lock guard(tracker->mutex);
    // The predicate is checked before sleeping, so streams that ended before this call are not
    // missed. Running out of time is logged, not thrown, and wait() still returns the exit status.
    if (!tracker->changed.wait_for(guard, outputDrainLimit,
                                   [&] { return tracker->ended >= tracker->configuredStreams; }))
      log(spdlog::level::err, "timeout waiting for IO to complete for process " + id_ + ": " +
                                  VantrelExtras::CancellationError().what());
  }
  std::lock_guard guard(mutex_);
  // Draining is done once: a later wait() finds no tracker and returns right after the agent's
  // answer.
  state_.ioTracker.reset();
}

void LinuxProcess::StdioHandles::close() {
  // The relays stop before their connections close under them.
  stdoutWatch.reset();
  stderrWatch.reset();
  for (auto* handle : {&stdin, &stdout, &stderr}) {
    // Closed handles are reset, so a second close() passes over them.
    if (!*handle) continue;
    (*handle)->close();
    handle->reset();
  }
}

void LinuxProcess::delete_() {
  // A failed deletion throws here, and the callback is not run.
  _delete();
  if (onDelete_) onDelete_();
}

void LinuxProcess::_delete() {
  std::shared_future<void> task;
  {
    std::lock_guard guard(mutex_);
    // The first caller starts the deletion under the lock; later or concurrent callers find the
    // valid future and share it. A failed deletion is therefore not retried.
    if (!state_.deletionTask.valid())
      state_.deletionTask = std::async(std::launch::async, [this] { performDeletion(); }).share();
    task = state_.deletionTask;
  }
  // Waits outside the lock, because performDeletion() needs the same mutex. Every caller gets the
  // same stored exception if it failed.
  task.get();
}

void LinuxProcess::performDeletion() {
  // Stops the stdin relay and closes the streams under the lock, then joins the relay once the
  // lock is released.
  const auto releaseStdio = [&](bool report) {
    std::optional<std::jthread> relay;
    std::exception_ptr failure;
    {
      std::lock_guard guard(mutex_);
      if (state_.stdinRelay) state_.stdinRelay->request_stop();
      relay = std::move(state_.stdinRelay);
      state_.stdinRelay.reset();
      try {
        state_.stdio.close();
      } catch (...) {
        // Held back so that the flag can decide. After a failed delete call the stdio error is
        // left out, and the delete failure is the one thrown.
        failure = std::current_exception();
      }
    }
    if (failure && report)
      throw VantrelError(VantrelError::Code::internalError, "failed to close stdio", failure);
  };
  try {
    agent_->deleteProcess(id_, owningContainer_);
  } catch (...) {
    const auto failure = std::current_exception();
    // The host's streams and the agent connection are released even when the guest could not
    // delete the process.
    releaseStdio(false);
    try {
      agent_->close();
    } catch (...) {
    }
    throw VantrelError(VantrelError::Code::internalError, "failed to delete process", failure);
  }
  releaseStdio(true);
  try {
    agent_->close();
  } catch (...) {
    throw VantrelError(VantrelError::Code::internalError, "failed to close agent connection",
                       std::current_exception());
  }
}

}  // namespace Vantrel
