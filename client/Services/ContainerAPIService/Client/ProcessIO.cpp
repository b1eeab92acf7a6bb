#include "Services/ContainerAPIService/Client/ProcessIO.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Services/ContainerAPIService/Client/OSFile.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/LogMetadata.h"
#include "VantrelExtras/Timeout.h"
#include "VantrelOS/AsyncSignalHandler.h"
#include "VantrelOS/Pipe.h"
#include "VantrelOS/ReadabilityWatch.h"

namespace ContainerAPIClient {

using VantrelOS::AsyncSignalHandler;
using VantrelOS::FileHandle;
using VantrelOS::Pipe;
using VantrelOS::ReadabilityWatch;
using VantrelOS::Terminal;
using FinishedStreams = ContainerXPC::Channel<std::monostate>;

namespace {

// How much of a process's output is taken and handed on at a time: a pipe's
// whole capacity.
constexpr std::size_t outputBlockSize = 64 * 1024;

// Writes every byte to a host stream, waiting while it would block: the
// host's standard output usually shares its open file with a terminal's
// standard input, which create() made non-blocking. False when a write fails.
bool writeToHost(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto [outcome, written] = OSFile(fd).write(bytes);
    bytes = bytes.subspan(written);
    if (outcome.kind() == OSFile::IOAction::Kind::success) return true;
    if (outcome.kind() != OSFile::IOAction::Kind::again) return false;
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0)
      if (errno != EINTR) return false;
  }
  return true;
}

Pipe makePipe() {
  Pipe pipe;
  // Children the host starts meanwhile must not hold the process's pipes
  // open; the server receives its own copies of the child's ends.
  pipe.setCloexec();
  return pipe;
}

// Copies the host's standard input into the pipe, draining all that is there
// on each readability event into one page-sized buffer. Ends at end of input
// or when reading or writing fails; the pipe's write end is then closed, so
// the process sees the end of its input.
std::unique_ptr<ReadabilityWatch> copyStandardInput(const FileHandle& pipeWriteEnd) {
  const OSFile host(STDIN_FILENO);
  const OSFile pipe(pipeWriteEnd);
  auto copy = [host, pipe,
               buffer = std::vector<std::uint8_t>(static_cast<std::size_t>(::getpagesize()))]() mutable {
    for (;;) {
      const auto [outcome, count] = host.read(buffer);
      if (count > 0 && pipe.write(std::span(buffer).first(count)).second < count) return false;
      switch (outcome.kind()) {
        case OSFile::IOAction::Kind::success:
          continue;  // a full buffer: more may be waiting
        case OSFile::IOAction::Kind::again:
          return true;
        default:
          return false;
      }
    }
  };
  auto closeWriteEnd = [pipeWriteEnd] {
    try {
      pipeWriteEnd.close();
    } catch (const std::exception&) {
      // Closed already: the process has its end of input either way.
    }
  };
  return std::make_unique<ReadabilityWatch>(STDIN_FILENO, std::move(copy), std::move(closeWriteEnd));
}

// Copies one output pipe to a host stream until the pipe's end of file (all
// its writers gone) or a failure to write to the host; either way the pipe
// then counts as finished.
std::unique_ptr<ReadabilityWatch> copyOutput(const FileHandle& readEnd, int hostFd,
                                             const std::shared_ptr<FinishedStreams>& finished) {
  auto copy = [readEnd, hostFd, block = std::vector<std::uint8_t>(outputBlockSize)]() mutable {
    const ssize_t count = ::read(readEnd.fileDescriptor(), block.data(), block.size());
    if (count > 0) return writeToHost(hostFd, std::span(block).first(static_cast<std::size_t>(count)));
    // Nothing yet after an interruption: wait again. Otherwise the end.
    return count < 0 && (errno == EINTR || errno == EAGAIN);
  };
  return std::make_unique<ReadabilityWatch>(readEnd.fileDescriptor(), std::move(copy),
                                            [finished] { finished->push({}); });
}

}  // namespace

struct ProcessIO::State {
  std::optional<Pipe> stdin;
  std::optional<Pipe> stdout;
  std::optional<Pipe> stderr;
  std::optional<IoTracker> ioTracker;
  ContainerClient::Stdio stdio = ContainerClient::Stdio(3);
  std::optional<Terminal> console;

  // Standard input's status flags from before create() changed them.
  std::optional<std::int32_t> stdinFlags;
  std::unique_ptr<ReadabilityWatch> stdinCopier;
  std::vector<std::unique_ptr<ReadabilityWatch>> outputCopiers;
  bool closed = false;
};

ProcessIO::ProcessIO(std::unique_ptr<State> state) : state_(std::move(state)) {}

ProcessIO::ProcessIO(ProcessIO&&) noexcept = default;

ProcessIO& ProcessIO::operator=(ProcessIO&& other) noexcept {
  if (this != &other) {
    ProcessIO old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ProcessIO::~ProcessIO() {
  if (!state_ || state_->closed) return;
  try {
    close();
  } catch (const std::exception&) {
    // Nobody is left to tell; every step was tried.
  }
}

ProcessIO ProcessIO::create(bool tty, bool interactive, bool detach) {
  // Should a step fail, this value's destructor puts the terminal and
  // standard input back as they were.
  ProcessIO io(std::make_unique<State>());
  State& state = *io.state_;

  if (tty && interactive) {
    state.console.emplace(STDIN_FILENO, true);
    state.console->setraw();
  }

  if (interactive) {
    state.stdin = makePipe();
    const OSFile host(STDIN_FILENO);
    state.stdinFlags = host.flags();
    host.makeNonBlocking();
    state.stdinCopier = copyStandardInput(state.stdin->fileHandleForWriting());
    state.stdio[0] = state.stdin->fileHandleForReading();
  }

  auto finished = std::make_shared<FinishedStreams>();
  if (!detach) {
    state.stdout = makePipe();
    state.stdio[1] = state.stdout->fileHandleForWriting();
    state.outputCopiers.push_back(copyOutput(state.stdout->fileHandleForReading(), STDOUT_FILENO, finished));
  }
  if (!detach && !tty) {
    state.stderr = makePipe();
    state.stdio[2] = state.stderr->fileHandleForWriting();
    state.outputCopiers.push_back(copyOutput(state.stderr->fileHandleForReading(), STDERR_FILENO, finished));
  }
  if (!state.outputCopiers.empty())
    state.ioTracker = IoTracker{finished, static_cast<int>(state.outputCopiers.size())};
  return io;
}

const ContainerClient::Stdio& ProcessIO::stdio() const {
  return state_->stdio;
}

const std::optional<Terminal>& ProcessIO::console() const {
  return state_->console;
}

const std::optional<ProcessIO::IoTracker>& ProcessIO::ioTracker() const {
  return state_->ioTracker;
}

std::int32_t ProcessIO::handleProcess(ClientProcess& process, spdlog::logger& log) {
  using VantrelExtras::logEvent;
  // Caught from here on instead of acting on the host; taken as a sequence
  // at once so that none is missed. Both put the dispositions back when they
  // go, on every way out of this function.
  const auto hostSignals = AsyncSignalHandler::create({SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGWINCH});
  auto received = hostSignals->signals();

  process.start();
  closeAfterStart();

  // Ends (stop request and join) before anything above goes.
  std::jthread forwarding;
  if (state_->console) {
    const Terminal console = *state_->console;
    // Read before the wait for the process begins: that wait cannot be
    // called off, so nothing may fail while it is pending.
    const Terminal::Size size = console.size();
    try {
      process.resize(size);
    } catch (const std::exception&) {
      // The next window change sends the size again.
    }
    auto windowChanges = AsyncSignalHandler::create({SIGWINCH})->signals();
    forwarding = std::jthread(
        [&process, &log, console, changes = std::move(windowChanges)](std::stop_token stop) mutable {
          while (changes.next(stop)) {
            try {
              process.resize(console.size());
            } catch (...) {
              logEvent(log, spdlog::level::err, "failed to send terminal resize event",
                       {{"error", describeError(std::current_exception())}});
            }
          }
        });
  } else {
    forwarding = std::jthread([&process, &log, signals = std::move(received)](std::stop_token stop) mutable {
      while (const auto signal = signals.next(stop)) {
        try {
          process.kill(*signal);
        } catch (...) {
          logEvent(log, spdlog::level::err, "failed to send signal",
                   {{"signal", std::to_string(*signal)}, {"error", describeError(std::current_exception())}});
        }
      }
    });
  }

  const std::int32_t status = process.wait();
  wait();
  return status;
}

void ProcessIO::closeAfterStart() {
  for (const auto& end : state_->stdio)
    if (end && end->fileDescriptor() >= 0) end->close();
}

void ProcessIO::wait() {
  if (!state_->ioTracker) return;
  const IoTracker tracker = *state_->ioTracker;
  VantrelExtras::Timeout::run(3u, [&tracker](std::stop_token stop) {
    // Expiry ends the stream, which ends the loop below.
    std::stop_callback endStream(stop, [&tracker] { tracker.stream->finish(); });
    for (int finished = 0; finished < tracker.configuredStreams; ++finished)
      if (!tracker.stream->next()) return;
    tracker.stream->finish();
  });
}

void ProcessIO::close() {
  State& state = *state_;
  state.closed = true;
  std::exception_ptr failure;
  // A copier left reading would take input meant for the shell, and would
  // block in its reads once the flags below are back.
  if (state.stdinCopier) state.stdinCopier->stop();
  if (state.stdinFlags) {
    try {
      OSFile(STDIN_FILENO).setFlags(*state.stdinFlags);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }
  if (state.console) {
    try {
      state.console->reset();
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ContainerAPIClient
