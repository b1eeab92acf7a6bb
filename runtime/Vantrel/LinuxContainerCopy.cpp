// Copies between the host and a running container. The agent's Copy call
// carries the request; the bytes go over a vsock connection the agent opens
// to a port the host listens on: a file as its raw bytes, a directory as a
// gzip-compressed pax archive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Vantrel/LinuxContainer.h"
#include "Vantrel/Revovid.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelArchive/ArchiveWriterConfiguration.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/NoSignalWrite.h"

namespace Vantrel {

namespace fs = std::filesystem;

namespace {

// How long the host waits for the agent to open the data connection, and,
// once the agent's call has ended, how long a connection the guest already
// opened may take to be accepted.
constexpr auto connectionLimit = std::chrono::seconds(30);
constexpr auto lateConnectionGrace = std::chrono::seconds(5);

std::string systemText() {
  return std::strerror(errno);
}

VantrelError internal(const std::string& text) {
  return VantrelError(VantrelError::Code::internalError, text);
}

// Writes to a socket whose reader may have gone raise EPIPE, not SIGPIPE:
// the signal is blocked on the transfer's own thread, where it stays pending
// and dies with the thread.
void blockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The two halves of a copy and what they report.
class CopyRun {
 public:
  // The agent's part has ended; `error` when it failed.
  void agentEnded(std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    agentEnded_ = true;
    agentEndedAt_ = std::chrono::steady_clock::now();
    if (error) fail(error);
    changed_.notify_all();
  }
  // Call with mutex_ held, as agentEnded() and failLocked() do; std::mutex cannot be locked twice
  // by one thread. A later error is dropped, so the cause is not replaced by what it led to.
  void fail(std::exception_ptr error) {
    if (!firstFailure_) firstFailure_ = error;
    stop_.request_stop();
  }
  void failLocked(std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    fail(error);
    changed_.notify_all();
  }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // The first connection, or none once the agent's part failed, the limit
  // passed, or the agent's part ended successfully and no connection came
  // within the grace.
  std::optional<VantrelOS::FileHandle> connection(VsockListener& listener) {
    // listener.next() blocks this thread, so a second one watches the clock and the agent's part
    // and ends the wait through waitStop. That source is separate from stop_: giving up the wait
    // is not itself recorded as a failure.
    const auto start = std::chrono::steady_clock::now();
    std::stop_source waitStop;
    std::jthread watchdog([&](std::stop_token done) {
      std::unique_lock guard(mutex_);
      for (;;) {
        auto deadline = start + connectionLimit;
        // An agent that ended 2 s after the start moves the deadline to 2 + 5 = 7 s; one that
        // ended at 28 s leaves it at 30 s, since 33 is later.
        if (agentEnded_) deadline = std::min(deadline, agentEndedAt_ + lateConnectionGrace);
        if (stop_.stop_requested() || done.stop_requested() || std::chrono::steady_clock::now() >= deadline)
          break;
        changed_.wait_until(
            guard, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
      }
      // request_stop() runs the stop callbacks on this thread, so the lock is let go first.
      guard.unlock();
      waitStop.request_stop();
    });
    auto connection = listener.next(waitStop.get_token());
    watchdog.request_stop();
    {
      // With the lock taken, the watchdog is either yet to check its token or already waiting, so
      // the notice reaches it. The block ends before the return, because the watchdog needs the
      // lock to finish and its destructor joins it.
      std::lock_guard guard(mutex_);
      changed_.notify_all();
    }
    return connection;
  }

  void rethrowFirstFailure() {
    std::lock_guard guard(mutex_);
    if (firstFailure_) std::rethrow_exception(firstFailure_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool agentEnded_ = false;
  std::chrono::steady_clock::time_point agentEndedAt_;
  std::exception_ptr firstFailure_;
  std::stop_source stop_;
};

void sendFile(const fs::path& source, int connection, std::int64_t chunkSize) {
  const int file = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) throw internal("copyIn: failed to open '" + source.string() + "': " + systemText());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunkSize));
  try {
    for (;;) {
      const auto count = ::read(file, buffer.data(), buffer.size());
      if (count == 0) break;
      if (count < 0) {
        if (errno == EINTR) continue;
        throw internal("copyIn: read error: " + systemText());
      }
      // A write may take only part: of 1000 bytes read, a first write of 600 leaves 400, sent from
      // offset 600.
      for (ssize_t written = 0; written < count;) {
        const auto n = VantrelOS::writeWithoutSignal(connection, buffer.data() + written,
                                                     static_cast<std::size_t>(count - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw internal("copyIn: vsock write error: " + systemText());
        written += n;
      }
    }
  } catch (...) {
    ::close(file);
    throw;
  }
  ::close(file);
}

void receiveFile(int connection, const fs::path& destination, std::int64_t chunkSize) {
  // O_TRUNC drops old content, so a shorter file leaves no old tail. 0644, cut by the umask,
  // applies only when the file is created here.
  const int file = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) throw internal("copyOut: failed to open '" + destination.string() + "': " + systemText());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunkSize));
  try {
    for (;;) {
      const auto count = ::read(connection, buffer.data(), buffer.size());
      if (count == 0) break;
      if (count < 0) {
        if (errno == EINTR) continue;
        throw internal("copyOut: vsock read error: " + systemText());
      }
      for (ssize_t written = 0; written < count;) {
        const auto n = ::write(file, buffer.data() + written, static_cast<std::size_t>(count - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw internal("copyOut: write error: " + systemText());
        written += n;
      }
    }
  } catch (...) {
    ::close(file);
    throw;
  }
  ::close(file);
}

// Stops sizes that would mislead the loops: a buffer of 0 makes read() return 0, which looks like
// the end of the file, and -1 cast to size_t asks for a huge buffer.
void checkChunkSize(std::int64_t chunkSize) {
  if (chunkSize < 1)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "chunk size must be at least 1, got " + std::to_string(chunkSize));
}

// Runs the transfer with the connection and closes it whatever happens.
template <class Transfer>
void transferOn(VantrelOS::FileHandle connection, Transfer&& transfer) {
  blockBrokenPipeSignal();
  try {
    transfer(connection.fileDescriptor());
  } catch (...) {
    // A close failure here must not replace the transfer's error; after a good transfer, the close
    // below may throw.
    try {
      connection.close();
    } catch (...) {
    }
    throw;
  }
  connection.close();
}

}  // namespace

// A source a.txt copied to an existing directory lands inside it under its own name, an existing
// file is itself the target, and so is a destination that does not exist yet. A directory over an
// existing file is refused, as is a file sent to a missing path that ends in a slash.
fs::path LinuxContainer::resolveCopyInGuestPath(const fs::path& source, const fs::path& destination,
                                                bool sourceIsDirectory, Revovid& agent) const {
  const auto base = guestPath(destination);
  try {
    const auto status = agent.stat(base);
    if (S_ISDIR(status.mode)) return base / source.filename();
    if (sourceIsDirectory)
      throw VantrelError(VantrelError::Code::invalidArgument,
                         "cannot copy directory over existing file: " + destination.string());
    return base;
  } catch (const VantrelError& error) {
    // The invalidArgument thrown above passes through here too; only a missing path goes on to the
    // checks below.
    if (!error.isCode(VantrelError::Code::notFound)) throw;
  }
  const auto text = destination.string();
  // With nothing there yet, "/data/" asks for a directory that does not exist, while "/data" names
  // a new file. A directory source may use either.
  const bool markedAsDirectory = !text.empty() && text.back() == '/';
  if (!sourceIsDirectory && markedAsDirectory)
    throw VantrelError(VantrelError::Code::invalidArgument, "destination directory does not exist: " + text);
  return base;
}

void LinuxContainer::copyIn(const fs::path& source, const fs::path& destination, std::uint32_t mode,
                            bool createParents, std::int64_t chunkSize) {
  checkChunkSize(chunkSize);
  // The lock is held for the whole copy, so `started` stays valid and other operations that take
  // the lock wait until the transfer ends.
  state_.withLock([&](State& state) {
    auto& started = startedState(state, "copyIn");
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0)
      throw VantrelError(VantrelError::Code::notFound, "copyIn: source not found '" + source.string() + "'");
    const bool isDirectory = S_ISDIR(status.st_mode);
    auto vm = started.vm;
    // A first, short agent connection settles the target, so that a refused destination fails
    // before a port is taken or a thread started.
    const auto target = withAgent(*vm, [&](VirtualMachineAgent& agent) {
      auto* revovid = dynamic_cast<Revovid*>(&agent);
      if (!revovid) throw VantrelError(VantrelError::Code::unsupported, "copyIn requires Revovid agent");
      return resolveCopyInGuestPath(source, destination, isDirectory, *revovid);
    });
    const auto port = ports_.takeHostPort();
    // Listening begins before the agent is told the port, or its dial could come too early.
    auto listener = vm->listen(port);

    CopyRun run;
    // The agent's call gets its own thread, because this one has to accept the connection and move
    // the bytes meanwhile. `run` is declared first, so it outlives the thread.
    std::jthread agentPart([&] {
      try {
        withAgent(*vm, [&](VirtualMachineAgent& agent) {
          auto* revovid = dynamic_cast<Revovid*>(&agent);
          if (!revovid) throw VantrelError(VantrelError::Code::unsupported, "copyIn requires Revovid agent");
          revovid->copy(Revovid::CopyDirection::copyIn, target, port, mode, createParents, isDirectory);
        });
        run.agentEnded(nullptr);
      } catch (...) {
        // An exception leaving a thread's function would end the program, so it is handed to
        // `run`.
        run.agentEnded(std::current_exception());
      }
    });
    try {
      auto connection = run.connection(*listener);
      if (!connection) throw internal("copyIn: vsock connection not established");
      listener->finish();
      transferOn(*connection, [&](int fd) {
        if (isDirectory) {
          VantrelArchive::ArchiveWriter writer(VantrelArchive::ArchiveWriterConfiguration{
              VantrelArchive::Format::pax,
              VantrelArchive::Filter::gzip,
              {},
              VantrelArchive::ArchiveWriterConfiguration::defaultLocales});
          writer.open(fd);
          writer.archiveDirectory(source);
          // Has to come before transferOn() closes the connection, while the writer can still put
          // out what it holds.
          writer.finishEncoding();
        } else {
          sendFile(source, fd, chunkSize);
        }
      });
    } catch (...) {
      // Recorded, not thrown, so the agent's thread is joined first. When the agent fails before
      // connecting, connection() gives none and the "not established" error arrives second, so the
      // caller sees the agent's.
      run.failLocked(std::current_exception());
    }
    agentPart.join();
    try {
      // Covers the paths that failed before the first finish(); an error here would hide the real
      // one.
      listener->finish();
    } catch (...) {
    }
    run.rethrowFirstFailure();
  });
}

void LinuxContainer::copyOut(const fs::path& source, const fs::path& destination, bool createParents,
                             std::int64_t chunkSize) {
  checkChunkSize(chunkSize);
  state_.withLock([&](State& state) {
    auto& started = startedState(state, "copyOut");
    if (createParents && destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const auto guestSource = guestPath(source);
    const auto port = ports_.takeHostPort();
    auto vm = started.vm;
    auto listener = vm->listen(port);

    // The first metadata the agent reports, handed from its part to the host's.
    struct Metadata {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<Revovid::CopyMetadata> value;
      // Means no report will be awaited any longer; `value` may still be empty.
      bool closed = false;
    } metadata;
    const auto closeMetadata = [&] {
      std::lock_guard guard(metadata.mutex);
      metadata.closed = true;
      metadata.changed.notify_all();
    };

    CopyRun run;
    std::jthread agentPart([&] {
      try {
        withAgent(*vm, [&](VirtualMachineAgent& agent) {
          auto* revovid = dynamic_cast<Revovid*>(&agent);
          if (!revovid) throw VantrelError(VantrelError::Code::unsupported, "copyOut requires Revovid agent");
          // 0, false and false fill the places of copyIn()'s mode, createParents and isDirectory;
          // here the kind of source is learnt from the report.
          revovid->copy(Revovid::CopyDirection::copyOut, guestSource, port, 0, false, false,
                        [&](const Revovid::CopyMetadata& reported) {
                          std::lock_guard guard(metadata.mutex);
                          if (!metadata.closed && !metadata.value) metadata.value = reported;
                          metadata.closed = true;
                          metadata.changed.notify_all();
                        });
        });
        // Wakes the waiting host part even when the call ended without a report; that wait has no
        // time limit of its own.
        closeMetadata();
        run.agentEnded(nullptr);
      } catch (...) {
        closeMetadata();
        run.agentEnded(std::current_exception());
      }
    });
    try {
      std::optional<Revovid::CopyMetadata> reported;
      {
        std::unique_lock guard(metadata.mutex);
        metadata.changed.wait(guard, [&] { return metadata.closed; });
        reported = metadata.value;
      }
      if (!reported) throw internal("copyOut: no metadata received");
      // The connection's time limit starts here, after the report has come.
      auto connection = run.connection(*listener);
      if (!connection) throw internal("copyOut: vsock connection not established");
      listener->finish();
      transferOn(*connection, [&](int fd) {
        if (reported->isArchive()) {
          fs::create_directories(destination);
          const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
          if (duplicate < 0)
            throw std::system_error(errno, std::generic_category(), "duplicating the connection");
          VantrelArchive::ArchiveReader reader(VantrelArchive::Format::pax, VantrelArchive::Filter::gzip,
                                               VantrelOS::FileHandle(duplicate, false));
          reader.extractContents(destination);
        } else {
          receiveFile(fd, destination, chunkSize);
        }
      });
    } catch (...) {
      run.failLocked(std::current_exception());
    }
    // After the join, a failure from either side is in `run` before it is asked for.
    agentPart.join();
    try {
      listener->finish();
    } catch (...) {
    }
    run.rethrowFirstFailure();
  });
}

}  // namespace Vantrel
