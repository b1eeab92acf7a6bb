/*
 * Runs an extra command inside an existing container and collects its exit status and output. exec
 * borrows the environment, groups and limits of the container's initial process, connects two
 * pipes, and starts one reader thread per pipe before it waits for the exit. With a time limit the
 * wait moves to a further thread, so that exec can give up and throw ExecTimeout while the command
 * and the threads carry on. Results return through futures, so the threads share no state with
 * exec's own locals.
 */
#include "Tarnwick/FileSystem/ContainerExec.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <memory>
#include <thread>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "unicode/utf8.h"

namespace ContainerService {

namespace {

// to_chars gives the shortest text that reads back as the same number, so 30 comes out as "30" and
// gets ".0", while 1.5 stays as it is. A text with an exponent is left alone.
std::string secondsText(double seconds) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, seconds);
  std::string out(text, result.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// All bytes up to the end of the stream; what was read before an error.
std::vector<std::uint8_t> readToEnd(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return {};
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  return bytes;
}

// A reader on its own thread that owns the pipe's read end.
std::future<std::vector<std::uint8_t>> startReader(VantrelOS::UniqueDescriptor readEnd) {
  // A packaged_task's future, unlike one from std::async, does not block when destroyed. exec can
  // therefore throw on a time-out without waiting for the streams to end.
  auto reading = std::make_shared<std::packaged_task<std::vector<std::uint8_t>()>>(
      [fd = std::make_shared<VantrelOS::UniqueDescriptor>(std::move(readEnd))] {
        return readToEnd(fd->get());
      });
  auto result = reading->get_future();
  // Independent of the caller: after a time-out it ends with the command.
  std::thread([reading] { (*reading)(); }).detach();
  return result;
}

}  // namespace

// U8_NEXT moves at past one sequence and makes c negative if it is ill-formed. Valid sequences are
// copied unchanged: the bytes 61 FF 62 become "a", U+FFFD, "b".
std::string decodeUTF8Lossy(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t at = 0;
  while (at < length) {
    const auto start = at;
    UChar32 c;
    U8_NEXT(bytes.data(), at, length, c);
    if (c < 0)
      text += "\uFFFD";
    else
      text.append(reinterpret_cast<const char*>(bytes.data()) + start, static_cast<std::size_t>(at - start));
  }
  return text;
}

// Standard output is kept as raw bytes and decoded on each call, whereas stderr_ is already text.
std::string ExecResult::stdoutString() const {
  return decodeUTF8Lossy(stdout_);
}

// The loop reads the member argv, since argvValue has been moved from. A 30 second limit on {"ls",
// "-l"} reads "exec timed out after 30.0 seconds: ls -l".
ExecTimeout::ExecTimeout(std::vector<std::string> argvValue, std::chrono::duration<double> timeoutValue)
    : argv(std::move(argvValue)), timeout(timeoutValue) {
  std::string words;
  for (std::size_t i = 0; i < argv.size(); ++i) words += (i ? " " : "") + argv[i];
  description_ = "exec timed out after " + secondsText(timeout.count()) + " seconds: " + words;
}

ExecResult exec(const std::string& containerId, const std::vector<std::string>& argv,
                std::optional<std::chrono::duration<double>> timeout, bool asRoot) {
  // Must come before argv.front() and argv.begin() + 1 below, which need at least one element.
  if (argv.empty()) throw VantrelError(VantrelError::Code::invalidArgument, "exec needs a command");
  const ContainerAPIClient::ContainerClient client;
  const auto snapshot = client.get(containerId);
  const auto& init = snapshot.configuration.initProcess;
  const ContainerResource::ProcessConfiguration configuration(
      argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), init.environment, "/", false,
      asRoot ? ContainerResource::ProcessConfiguration::User::id(0, 0) : init.user, init.supplementalGroups,
      init.rlimits);

  // O_CLOEXEC keeps the ends out of programs this process launches meanwhile; an inherited write
  // end would hold the stream open and the reader would not see its end.
  int output[2], error[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw VantrelError(VantrelError::Code::internalError, "no pipe");
  VantrelOS::UniqueDescriptor outputRead(output[0]);
  if (::pipe2(error, O_CLOEXEC) != 0) {
    ::close(output[1]);
    // outputRead closes its own end as the exception leaves, but the write end is still a bare
    // number and is closed by hand.
    throw VantrelError(VantrelError::Code::internalError, "no pipe");
  }
  VantrelOS::UniqueDescriptor errorRead(error[0]);
  // The request closes the write ends once it holds its own copies.
  const ContainerAPIClient::ContainerClient::Stdio stdio{
      std::nullopt, VantrelOS::FileHandle(output[1], false), VantrelOS::FileHandle(error[1], false)};
  auto process = client.createProcess(
      containerId, VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower), configuration, stdio);
  process.start();

  // Both pipes are drained at once and before the wait: a command that fills either one blocks
  // until someone reads, and would never exit.
  auto stdoutBytes = startReader(std::move(outputRead));
  auto stderrBytes = startReader(std::move(errorRead));

  std::int32_t status = 0;
  if (!timeout) {
    status = process.wait();
  } else {
    // The task holds its own copy of process, so the wait can outlast this call.
    auto waiting =
        std::make_shared<std::packaged_task<std::int32_t()>>([process]() mutable { return process.wait(); });
    auto exited = waiting->get_future();
    std::thread([waiting] { (*waiting)(); }).detach();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
    if (exited.wait_until(deadline) == std::future_status::timeout) throw ExecTimeout(argv, *timeout);
    // Also rethrows an exception that wait raised on the other thread.
    status = exited.get();
  }
  ExecResult result;
  // get blocks until the reader has met the end of the stream, so output still in the pipe when
  // the command exits is included.
  result.stdout_ = stdoutBytes.get();
  result.stderr_ = decodeUTF8Lossy(stderrBytes.get());
  result.exitCode = status;
  return result;
}

}  // namespace ContainerService
