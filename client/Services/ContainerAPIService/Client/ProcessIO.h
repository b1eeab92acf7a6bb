// A container process joined to the host process's own standard input,
// output and error: the pipes whose child ends go to the API server, the
// copiers between those pipes and the host's streams, raw mode on the host
// terminal, window-size changes or signals passed on to the process, and the
// wait for the process and its output.
//
// Calling order: create(); pass stdio() to ContainerClient::bootstrap or
// createProcess; then either handleProcess() (attached), or start the process
// and call closeAfterStart() (detached); last, on success and on failure
// alike, close(). Standard input is watched on the host's one descriptor 0,
// so at most one attached process with interactive input runs per host
// process at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "ContainerXPC/Channel.h"
#include "Services/ContainerAPIService/Client/ClientProcess.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelOS/Terminal.h"

namespace spdlog {
class logger;
}

namespace ContainerAPIClient {

class ProcessIO {
 public:
  // Counts the output pipes whose copying has finished.
  struct IoTracker {
    // One empty event per finished output pipe, pushed from the copiers'
    // threads (the stream's continuation side) and taken by wait().
    std::shared_ptr<ContainerXPC::Channel<std::monostate>> stream;
    // The number of output pipes being copied: 1 or 2.
    int configuredStreams = 0;
  };

  // With `tty` and `interactive` the host terminal on descriptor 0 goes raw
  // (an error when standard input is no terminal); `interactive` copies the
  // host's standard input to the process; unless `detach`, the process's
  // standard output (and, without `tty`, its standard error) is copied to
  // the host's. Throws the first failure, with the terminal and standard
  // input restored.
  static ProcessIO create(bool tty, bool interactive, bool detach);

  ProcessIO(ProcessIO&&) noexcept;
  ProcessIO& operator=(ProcessIO&&) noexcept;
  // Stops the copiers; when close() was not called, does what it does,
  // ignoring failures, so the terminal is never left raw.
  ~ProcessIO();

  // The child's ends: the read end of the stdin pipe, the write ends of the
  // stdout and stderr pipes; an element is empty when its pipe is.
  const ContainerClient::Stdio& stdio() const;
  // The host terminal, in raw mode, holding the settings it had before.
  const std::optional<VantrelOS::Terminal>& console() const;
  // None when no output is copied.
  const std::optional<IoTracker>& ioTracker() const;

  // Starts the process (not yet started) and returns its exit status once it
  // has exited and its output has drained. Meanwhile SIGTERM, SIGINT,
  // SIGUSR1, SIGUSR2 and SIGWINCH do not act on the host process: with a
  // terminal, SIGWINCH becomes a resize request and the others are dropped;
  // without one, each is forwarded to the process. The signals' earlier
  // dispositions are back when this returns or throws. Failures of start,
  // closeAfterStart(), reading the terminal size, the process's wait and the
  // output drain (CancellationError) end it; failed resizes and forwards are
  // logged and passed over.
  std::int32_t handleProcess(ClientProcess& process, spdlog::logger& log);
  // Gives up the host's copies of the child's ends, each closed exactly once
  // (those written into a request were closed by the message already).
  // Throws the first failure to close.
  void closeAfterStart();
  // Returns once every copied output stream has finished; CancellationError
  // after 3 seconds.
  void wait();
  // Stops copying standard input, gives standard input its flags from before
  // create() back (O_NONBLOCK is shared with every process using the same
  // open file, the user's shell included) and restores the terminal.
  // Throws the first failure, after trying every step.
  void close();

 private:
  struct State;
  explicit ProcessIO(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ContainerAPIClient
