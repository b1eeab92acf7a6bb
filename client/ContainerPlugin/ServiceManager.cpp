/*
 * Drives launchd by running the launchctl program and translating its exit statuses into results
 * or VantrelErrors. Each operation goes through runLauncher, which picks the program, captures the
 * requested streams and waits for the child to end. Registration first asks the launcher for the
 * session type in order to name the domain, while the other operations expect a full label that
 * already includes it. The launcher setting is the only state kept between calls, and a mutex
 * guards it.
 */
#include "ContainerPlugin/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "ContainerVersion/CommandLine.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UTF8.h"
#include "VantrelOS/Command.h"
#include "VantrelOS/FileHandle.h"
#include "VantrelOS/POSIXError.h"

namespace ContainerPlugin {

namespace {

// The exit statuses of launchctl that are told apart from a failure.
enum LaunchctlStatus : int {
  launchctlNotRunning = 2,     // the job is loaded but has no running process
  launchctlNotLoaded = 3,      // no job of that label in the domain
  launchctlAlreadyLoaded = 17  // a job of that label is loaded already
};

// Guards configuredLauncher, which may be replaced while another thread is about to run a command.
std::mutex launcherMutex;
std::optional<std::filesystem::path> configuredLauncher;

struct Outcome {
  // Stays at -1 until the child has been waited for.
  std::int32_t status = -1;
  std::string out;
  std::string err;
};

// Reads both pipes to their ends (either may fill up first) and closes them.
void drain(int outFd, int errFd, Outcome& outcome) {
  // poll ignores negative descriptors, so a stream that was not captured, or has ended, can keep
  // its slot as -1. With neither captured the count starts at zero and the loop is skipped.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* targets[2] = {&outcome.out, &outcome.err};
  int open = (outFd >= 0) + (errFd >= 0);
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VantrelOS::throwPOSIXError();
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event rather than just POLLIN, because a closed write end may be reported as
      // a hang-up alone and the read must still happen to see the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read per reported event: a second could block on one pipe while the child is stuck
      // filling the other.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is the end of the stream; a lasting read error is treated the same way, and what was
      // read before is kept.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      targets[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Runs the launcher with the arguments; standard output and error are read
// when asked for and go to the null device otherwise.
Outcome runLauncher(const std::vector<std::string>& arguments, bool captureOut, bool captureErr) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  // The close-on-exec flag keeps these descriptors out of other programs started at the same time,
  // which would otherwise hold the write ends open and delay the end of the stream.
  if ((captureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || (captureErr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    // Saved first because the close calls may overwrite errno.
    const int saved = errno;
    closeAll();
    VantrelOS::throwPOSIXError(saved);
  }
  // The launcher works in the caller's runtime directory, so it gets the environment.
  VantrelOS::Command command(ServiceManager::launcherPath().string(), arguments,
                             VantrelOS::Command::currentEnvironment());
  if (captureOut) command.stdout = VantrelOS::FileHandle(outPipe[1], false);
  if (captureErr) command.stderr = VantrelOS::FileHandle(errPipe[1], false);
  try {
    command.start();
  } catch (...) {
    closeAll();
    throw;
  }
  // Only the child keeps the write ends, so the reads end when it does.
  for (int* end : {&outPipe[1], &errPipe[1]})
    if (*end >= 0) ::close(std::exchange(*end, -1));
  Outcome outcome;
  try {
    // Reading must come before waiting: a child that fills a pipe blocks until someone reads, and
    // a wait placed first would then never return.
    drain(outPipe[0], errPipe[0], outcome);
  } catch (...) {
    command.wait();
    throw;
  }
  outcome.status = command.wait();
  return outcome;
}

bool isLineBreak(char32_t c) {
  // The range covers line feed, vertical tab, form feed and carriage return; the rest are the
  // Unicode next-line, line and paragraph separators.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpace(char32_t c) {
  return c == ' ' || c == '\t' || isLineBreak(c) || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string errorText(const Outcome& outcome) {
  // Bytes that are not valid UTF-8 are replaced as a whole, so exception messages stay valid text.
  // An empty error stream stays empty.
  return VantrelExtras::isValidUTF8(outcome.err) ? outcome.err : "no error message";
}

// The text must be valid UTF-8, since each decoded value is dereferenced unchecked;
// getDomainString checks this beforehand.
std::string trimmed(const std::string& text) {
  std::vector<std::pair<std::size_t, char32_t>> codes;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    codes.emplace_back(start, *VantrelExtras::decodeUTF8(text, i));
  }
  std::size_t first = 0, last = codes.size();
  while (first < last && isWhiteSpace(codes[first].second)) ++first;
  while (last > first && isWhiteSpace(codes[last - 1].second)) --last;
  if (first == last) return {};
  // The first code point cut from the tail marks the end. For Aqua plus a line feed, first is 0
  // and last is 4, so the offset is 4 and Aqua remains.
  const std::size_t end = last < codes.size() ? codes[last].first : text.size();
  return text.substr(codes[first].first, end - codes[first].first);
}

// Trailing line breaks are removed after the launcher's error text is appended, as that text often
// ends in one.
[[noreturn]] void failed(const std::string& subcommand, const Outcome& outcome) {
  std::string message = "command `launchctl ";
  message.append(subcommand).append("` failed with status ").append(std::to_string(outcome.status));
  message.append(", message: ").append(errorText(outcome));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  throw VantrelError(VantrelError::Code::internalError, message);
}

}  // namespace

void ServiceManager::setLauncherPath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(launcherMutex);
  // An empty optional removes the setting and brings back the search in launcherPath.
  configuredLauncher = std::move(path);
}

// The configured path comes first, then a non-empty NARVO_LAUNCHCTL, then an executable beside the
// running program, then the build tree's if compiled in. The first two are returned without
// testing that they can be run.
std::filesystem::path ServiceManager::launcherPath() {
  {
    std::lock_guard lock(launcherMutex);
    if (configuredLauncher) return *configuredLauncher;
  }
  if (const char* variable = std::getenv("NARVO_LAUNCHCTL"); variable && *variable) return variable;
  const auto beside = ContainerVersion::CommandLine::executablePath().parent_path() / "launchctl";
  if (::access(beside.c_str(), X_OK) == 0) return beside;
#ifdef NARVO_BUILD_TREE_LAUNCHCTL
  if (::access(NARVO_BUILD_TREE_LAUNCHCTL, X_OK) == 0) return NARVO_BUILD_TREE_LAUNCHCTL;
#endif
  // Returned even though it failed the test above, so the failure shows up when the command is
  // started and names a sensible path.
  return beside;
}

void ServiceManager::registerService(const std::filesystem::path& plistPath) {
  const std::string domain = getDomainString();
  const auto outcome = runLauncher({"bootstrap", domain, plistPath.string()}, false, true);
  // A job of that label that is loaded already stays as it is: every caller
  // goes on to use the service either way.
  if (outcome.status == 0 || outcome.status == launchctlAlreadyLoaded) return;
  failed("bootstrap", outcome);
}

void ServiceManager::deregister(const std::string& fullServiceLabel) {
  const auto outcome = runLauncher({"bootout", fullServiceLabel}, false, true);
  // A job that is not loaded is already in the wanted state, so repeating the call does no harm.
  if (outcome.status == 0 || outcome.status == launchctlNotLoaded) return;
  failed("bootout", outcome);
}

void ServiceManager::deregister(const std::string& fullServiceLabel, std::int32_t& status) {
  // Hands the raw exit status back without judging it, so even a job that is not loaded is for the
  // caller to interpret.
  status = runLauncher({"bootout", fullServiceLabel}, false, false).status;
}

void ServiceManager::kickstart(const std::string& fullServiceLabel) {
  // The -k option ends a running instance before starting the job again, so this works as a
  // restart.
  const auto outcome = runLauncher({"kickstart", "-k", fullServiceLabel}, false, true);
  if (outcome.status == 0) return;
  if (outcome.status == launchctlNotLoaded)
    throw VantrelError(VantrelError::Code::notFound, "service not registered: " + fullServiceLabel);
  failed("kickstart", outcome);
}

void ServiceManager::kill(const std::string& fullServiceLabel, std::int32_t signal) {
  const auto outcome = runLauncher({"kill", std::to_string(signal), fullServiceLabel}, false, true);
  if (outcome.status == 0) return;
  // Not loaded and not running are kept apart so that callers can tell a missing service from one
  // that is merely idle.
  if (outcome.status == launchctlNotLoaded)
    throw VantrelError(VantrelError::Code::notFound, "service not registered: " + fullServiceLabel);
  if (outcome.status == launchctlNotRunning)
    throw VantrelError(VantrelError::Code::invalidState, "service not running: " + fullServiceLabel);
  failed("kill", outcome);
}

bool ServiceManager::isRegistered(const std::string& fullServiceLabel) {
  // Any status but zero reads as not registered, including failures that have nothing to do with
  // the label.
  return runLauncher({"list", fullServiceLabel}, false, false).status == 0;
}

std::vector<std::string> ServiceManager::enumerate() {
  const auto outcome = runLauncher({"list"}, true, true);
  if (outcome.status != 0)
    throw VantrelError(VantrelError::Code::internalError, "command `launchctl list` failed with status " +
                                                              std::to_string(outcome.status) +
                                                              ", message: " + errorText(outcome));
  // Checked before parsing, so the labels handed out are valid text.
  if (!VantrelExtras::isValidUTF8(outcome.out))
    throw VantrelError(VantrelError::Code::internalError,
                       "could not decode output of command `launchctl list`, message: " + errorText(outcome));
  return parseListOutput(outcome.out);
}

// Takes the third word of each line as the label: words 123, 0 and com.example.a give
// com.example.a. Lines with fewer than three words are ignored.
std::vector<std::string> ServiceManager::parseListOutput(const std::string& output) {
  std::vector<std::string> labels;
  std::vector<std::string> words;
  std::string word;
  auto endWord = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  auto endLine = [&] {
    endWord();
    if (words.size() >= 3) labels.push_back(words[2]);
    words.clear();
  };
  for (std::size_t i = 0; i < output.size();) {
    const std::size_t start = i;
    const auto code = VantrelExtras::decodeUTF8(output, i);
    if (!code) {
      // Not reached for checked output; a stray byte is kept in its word.
      word += output[i++];
      continue;
    }
    // Line breaks must be tested first because isWhiteSpace accepts them too, and the rows would
    // otherwise run together. A carriage return with a line feed ends the line twice, the second
    // time with no words and so no label.
    if (isLineBreak(*code))
      endLine();
    else if (isWhiteSpace(*code))
      endWord();
    else
      word.append(output, start, i - start);
  }
  // Ends a last line that has no line break; after a final break there are no words left and
  // nothing is added.
  endLine();
  return labels;
}

std::string ServiceManager::domainString(const std::string& managerName) {
  const std::string uid = std::to_string(::getuid());
  // The comparison is exact, including case. For user id 501, Background gives user/501 and Aqua
  // gives gui/501, while System has no user part.
  if (managerName == "System") return "system";
  if (managerName == "Background") return "user/" + uid;
  if (managerName == "Aqua") return "gui/" + uid;
  throw VantrelError(VantrelError::Code::internalError, "unsupported session type " + managerName);
}

std::string ServiceManager::getDomainString() {
  const auto outcome = runLauncher({"managername"}, true, false);
  if (outcome.status != 0)
    throw VantrelError(
        VantrelError::Code::internalError,
        "command `launchctl managername` failed with status " + std::to_string(outcome.status));
  if (!VantrelExtras::isValidUTF8(outcome.out))
    throw VantrelError(VantrelError::Code::internalError,
                       "could not decode output of command `launchctl managername`");
  // The line break after the name has to go, because domainString would reject it as an
  // unsupported session type.
  return domainString(trimmed(outcome.out));
}

}  // namespace ContainerPlugin
