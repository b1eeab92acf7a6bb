#include "Tarnwick/DockerCredHelpers/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "VantrelOS/Command.h"
#include "VantrelOS/FileHandle.h"

namespace DockerCredentialHelpers {

namespace {

using Clock = std::chrono::steady_clock;

// A helper answers with a few hundred bytes; what goes past this is read
// and dropped, so that a chatty helper is neither stalled nor kept.
constexpr std::size_t outputLimit = 1 << 20;
constexpr std::size_t errorLimit = 64 << 10;

struct PipeEnds {
  VantrelOS::FileHandle reading;
  VantrelOS::FileHandle writing;
};

PipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {VantrelOS::FileHandle(fds[0], true), VantrelOS::FileHandle(fds[1], true)};
}

// Writes the whole input unless the helper has gone; SIGPIPE is held back on
// this thread only and a raised one is taken back, so the process is never
// ended by a helper that quit without reading.
void writeInput(int fd, const std::string& input) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  std::size_t written = 0;
  bool broken = false;
  while (written < input.size()) {
    const ssize_t count = ::write(fd, input.data() + written, input.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      broken = errno == EPIPE;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  if (broken && !sigismember(&previous, SIGPIPE)) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::string utf8Replacing(const std::string& bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

// Reads both outputs to their end or until the deadline; false when the
// deadline came first.
bool readOutputs(int outputFd, int errorFd, std::string& output, std::string& error,
                 Clock::time_point deadline) {
  struct Stream {
    int fd;
    std::string* text;
    std::size_t limit;
    bool open = true;
  };
  std::array<Stream, 2> streams{{{outputFd, &output, outputLimit}, {errorFd, &error, errorLimit}}};
  char piece[8192];
  while (streams[0].open || streams[1].open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> watched{};
    for (std::size_t i = 0; i < streams.size(); ++i)
      watched[i] = {streams[i].open ? streams[i].fd : -1, POLLIN, 0};
    const int ready =
        ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].open || watched[i].revents == 0) continue;
      const ssize_t count = ::read(streams[i].fd, piece, sizeof piece);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) {
        streams[i].open = false;
        continue;
      }
      auto& text = *streams[i].text;
      text.append(piece, std::min(static_cast<std::size_t>(count),
                                  streams[i].limit - std::min(streams[i].limit, text.size())));
    }
  }
  return true;
}

// Whether the child ends before the deadline; it is left unreaped for its
// owner to wait for.
bool exitsBefore(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

HelperRun runHelper(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::string& input,
                    std::chrono::milliseconds timeLimit) {
  const auto deadline = Clock::now() + timeLimit;
  auto standardInput = makePipe();
  auto standardOutput = makePipe();
  auto standardError = makePipe();

  VantrelOS::Command command(executable, arguments, environment);
  command.stdin = standardInput.reading;
  command.stdout = standardOutput.writing;
  command.stderr = standardError.writing;
  // A group of its own, so that what the helper starts goes with it.
  command.attrs.setPGroup = true;
  command.start();
  standardInput.reading.close();
  standardOutput.writing.close();
  standardError.writing.close();

  writeInput(standardInput.writing.fileDescriptor(), input);
  standardInput.writing.close();

  HelperRun run;
  std::string output;
  const bool ended = readOutputs(standardOutput.reading.fileDescriptor(),
                                 standardError.reading.fileDescriptor(), output, run.errorText, deadline);
  if (!ended || !exitsBefore(command.pid(), deadline)) {
    ::kill(-command.pid(), SIGKILL);
    run.timedOut = true;
  }
  run.status = command.wait();
  run.output.assign(output.begin(), output.end());
  run.errorText = utf8Replacing(run.errorText);
  return run;
}

}  // namespace DockerCredentialHelpers
