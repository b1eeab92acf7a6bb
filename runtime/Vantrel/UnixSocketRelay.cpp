/*
 * Carries connections between one host Unix socket and one vsock port. A setup method starts a
 * single accept loop on its own thread; the loop passes each connection to a handler, which opens
 * the opposite end and gives both descriptors to relay(). That starts a pump and a watcher thread
 * that drops the pump from the shared state once it completes. mutex_ guards that state and
 * watchersMutex_ guards the watcher threads; the two are not held together, and threads are joined
 * with neither held. Once stopped is set it stays set, so a relay object serves one run.
 */
#include "Vantrel/UnixSocketRelay.h"

#include <unistd.h>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/LogMetadata.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/Socket/UnixType.h"

namespace Vantrel {

namespace {

using VantrelExtras::logEvent;
using VantrelExtras::LogMetadata;

// A negative descriptor means none was opened: when the dial in handleHostUnixConn fails, guestFd
// is still -1 and is skipped here.
void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The error_code overload reports a failed removal without throwing, and a path that is already
// gone is no error. stop() and the end of the accept loop can therefore both remove the same
// socket.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

UnixSocketRelay::UnixSocketRelay(std::uint32_t port, UnixSocketConfiguration socket,
                                 std::shared_ptr<VirtualMachineInstance> vm,
                                 std::shared_ptr<spdlog::logger> log)
    : port_(port), configuration_(std::move(socket)), vm_(std::move(vm)), log_(std::move(log)) {}

// Unlike stop(), this accepts a relay that was never started or has been stopped already. The
// thread and the pumps are moved out under the lock and dealt with after it is released, because
// the loop and the watchers need mutex_ to finish.
UnixSocketRelay::~UnixSocketRelay() {
  std::optional<std::jthread> task;
  std::map<std::string, std::shared_ptr<VantrelOS::BidirectionalRelay>> pumps;
  {
    std::lock_guard lock(mutex_);
    state_.stopped = true;
    task = std::move(state_.t);
    pumps.swap(state_.activeRelays);
    if (state_.hostSocket) state_.hostSocket->close();
    if (state_.listener) {
      try {
        state_.listener->finish();
      } catch (const std::exception&) {
      }
    }
  }
  if (task) {
    task->request_stop();
    task->join();
  }
  // Pumps are stopped before the watchers are joined, since each watcher blocks until its pump
  // completes. The watchers capture this, so they must have ended before the members go away.
  for (auto& [id, pump] : pumps) pump->stop();
  std::map<std::string, std::thread> watchers;
  {
    std::lock_guard lock(watchersMutex_);
    watchers.swap(watchers_);
  }
  for (auto& [id, watcher] : watchers) watcher.join();
}

std::size_t UnixSocketRelay::activeRelayCount() const {
  std::lock_guard lock(mutex_);
  return state_.activeRelays.size();
}

void UnixSocketRelay::setupHostVsockDial() {
  auto socket = std::make_shared<VantrelOS::Socket>(
      VantrelOS::UnixType(configuration_.destination.string(), std::nullopt, true), true);
  socket->listen();
  if (log_)
    logEvent(*log_, spdlog::level::info, "listening on host UDS",
             LogMetadata{{"path", configuration_.destination.string()}, {"vport", std::to_string(port_)}});
  auto connections = std::make_shared<VantrelOS::AcceptStream>(socket->acceptStream(false));
  // Held until both the socket and the thread are stored. A client accepted at once waits for this
  // mutex in relay(), and stop() cannot find the thread without its socket.
  std::lock_guard lock(mutex_);
  state_.hostSocket = socket;
  state_.t.emplace([this, connections](std::stop_token stop) {
    // An exception leaving a thread's function would end the whole process, so whatever ends the
    // loop is caught and logged here.
    try {
      // The stop token is looked at only between connections, so stop() and the destructor also
      // close the host socket.
      while (!stop.stop_requested()) {
        auto connection = connections->next();
        if (!connection) break;
        handleHostUnixConn(connection);
      }
    } catch (...) {
      if (log_) log_->error("failed in unix socket relay loop: " + describeError(std::current_exception()));
    }
    // Reached however the loop ends, so the socket path is removed after a failure too, without
    // waiting for stop().
    removeQuietly(configuration_.destination);
  });
}

void UnixSocketRelay::handleHostUnixConn(const std::shared_ptr<VantrelOS::Socket>& hostConn) {
  const int hostFd = hostConn->fileDescriptor();
  int guestFd = -1;
  bool pumped = false;
  try {
    // Only the number is kept from the returned handle, which is gone at the end of this
    // statement. This relies on the handle leaving its descriptor open when destroyed.
    guestFd = vm_->dial(port_).fileDescriptor();
    if (log_)
      logEvent(*log_, spdlog::level::debug, "initiating connection from host to guest",
               LogMetadata{{"vport", std::to_string(port_)},
                           {"hostFd", std::to_string(hostFd)},
                           {"guestFd", std::to_string(guestFd)}});
    relay(hostFd, guestFd);
    pumped = true;
  } catch (...) {
    if (log_)
      log_->error("failed to relay between vsock " + std::to_string(port_) + " and host connection fd " +
                  std::to_string(hostFd));
    if (!pumped) {
      closeQuietly(hostFd);
      closeQuietly(guestFd);
    }
    throw;
  }
}

// Listening on the port comes first and on the caller's thread, so its error reaches the manager's
// start() and not just the log.
void UnixSocketRelay::setupHostVsockListener() {
  auto listener = vm_->listen(port_);
  if (log_)
    logEvent(
        *log_, spdlog::level::info, "listening on guest vsock",
        LogMetadata{{"path", "file://" + configuration_.source.string()}, {"vport", std::to_string(port_)}});
  std::lock_guard lock(mutex_);
  state_.listener = listener;
  state_.t.emplace([this, listener](std::stop_token stop) {
    try {
      while (auto connection = listener->next(stop)) handleGuestVsockConn(*connection, configuration_.source);
      try {
        listener->finish();
      } catch (const std::exception&) {
      }
    } catch (...) {
      const auto failure = std::current_exception();
      try {
        listener->finish();
      } catch (const std::exception&) {
      }
      if (log_)
        log_->error("failed to setup relay between vsock " + std::to_string(port_) + " and " +
                    configuration_.source.string() + ": " + describeError(failure));
    }
  });
}

// Errors are treated in two ways. A failed connect to the host socket closes both ends and is
// rethrown, which ends the accept loop; a failure in relay() is logged, and the loop goes on to
// the next guest connection.
void UnixSocketRelay::handleGuestVsockConn(const VantrelOS::FileHandle& vsockConn,
                                           const std::filesystem::path& hostConnectionPath) {
  const int guestFd = vsockConn.fileDescriptor();
  std::shared_ptr<VantrelOS::Socket> socket;
  try {
    socket = std::make_shared<VantrelOS::Socket>(VantrelOS::UnixType(hostConnectionPath.string()), false);
    if (log_)
      logEvent(*log_, spdlog::level::debug, "initiating connection from guest to host",
               LogMetadata{{"vport", std::to_string(port_)},
                           {"hostFd", std::to_string(socket->fileDescriptor())},
                           {"guestFd", std::to_string(guestFd)}});
    socket->connect();
  } catch (...) {
    closeQuietly(guestFd);
    if (socket) closeQuietly(socket->fileDescriptor());
    throw;
  }
  // From here relay() owns both descriptors and closes them when it fails, so this handler must
  // not close them again.
  try {
    relay(socket->fileDescriptor(), guestFd);
  } catch (const std::exception&) {
    if (log_)
      log_->error("failed to relay between vsock " + std::to_string(port_) + " and " +
                  hostConnectionPath.string());
  }
}

void UnixSocketRelay::relay(int hostFd, int guestFd) {
  const auto id = VantrelExtras::randomUUIDText();
  auto pump = std::make_shared<VantrelOS::BidirectionalRelay>(hostFd, guestFd, std::nullopt, log_);
  {
    // Checking stopped and adding the pump under one lock leaves no gap: either stop() has already
    // run and the connection is dropped, or the pump is in the map where stop() finds it.
    std::lock_guard lock(mutex_);
    if (state_.stopped) {
      // Stopped while this connection was being set up: nothing is relayed.
      closeQuietly(hostFd);
      closeQuietly(guestFd);
      return;
    }
    state_.activeRelays.emplace(id, pump);
  }
  try {
    pump->start();
  } catch (...) {
    std::lock_guard lock(mutex_);
    state_.activeRelays.erase(id);
    closeQuietly(hostFd);
    closeQuietly(guestFd);
    throw;
  }
  // The watcher begins only after a successful start, so it does not wait on a pump that never
  // ran.
  watch(id, pump);
}

// Threads of pumps that ended earlier are joined first, so finished threads do not pile up; the
// last ones stay until another connection or the destructor.
void UnixSocketRelay::watch(const std::string& id, std::shared_ptr<VantrelOS::BidirectionalRelay> pump) {
  joinFinishedWatchers();
  // Held while the thread is created and stored. A pump that ends at once makes its watcher wait
  // here, so an id is listed as finished only after its thread is in the map.
  std::lock_guard lock(watchersMutex_);
  watchers_.emplace(id, std::thread([this, id, pump] {
                      pump->waitForCompletion();
                      {
                        std::lock_guard stateLock(mutex_);
                        state_.activeRelays.erase(id);
                      }
                      std::lock_guard watchersLock(watchersMutex_);
                      finishedWatchers_.push_back(id);
                    }));
}

void UnixSocketRelay::joinFinishedWatchers() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(watchersMutex_);
    for (const auto& id : finishedWatchers_) {
      auto found = watchers_.find(id);
      // The destructor may have taken the thread already, and then joins it itself.
      if (found == watchers_.end()) continue;
      finished.push_back(std::move(found->second));
      watchers_.erase(found);
    }
    finishedWatchers_.clear();
  }
  // An id is listed as the watcher's last step, so these joins are short.
  for (auto& thread : finished) thread.join();
}

void UnixSocketRelay::stop() {
  std::optional<std::jthread> task;
  std::shared_ptr<VsockListener> listener;
  {
    std::lock_guard lock(mutex_);
    if (!state_.t)
      throw VantrelError(VantrelError::Code::invalidState,
                         "failed to stop socket relay: relay has not been started");
    task = std::move(state_.t);
    // Moving from an optional leaves it engaged, so it is reset; a second stop() then finds no
    // thread and throws.
    state_.t.reset();
    state_.stopped = true;
    task->request_stop();
    // A watcher needs mutex_ to erase its entry, so the map cannot change during this walk.
    for (auto& [id, pump] : state_.activeRelays) pump->stop();
    state_.activeRelays.clear();
    if (configuration_.direction == UnixSocketConfiguration::Direction::outOf) {
      if (state_.hostSocket) state_.hostSocket->close();
      removeQuietly(configuration_.destination);
    } else {
      listener = state_.listener;
    }
  }
  // The loop may be setting up a connection; it ends before anything more
  // is relayed, and is joined outside the state's mutex it needs.
  std::exception_ptr stopFailure;
  if (listener) {
    try {
      listener->finish();
    } catch (...) {
      stopFailure = std::current_exception();
    }
  }
  task->join();
  // Rethrown only after the join, so the loop has ended even when the listener failed to finish.
  if (stopFailure) std::rethrow_exception(stopFailure);
}

}  // namespace Vantrel
