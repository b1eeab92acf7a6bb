// `system logs`: the services' entries of the system log, shown by the
// system's `log` tool, which writes straight to the terminal.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerVersion/CommandLine.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/AsyncSignalHandler.h"
#include "VantrelOS/Command.h"

namespace ContainerCommands {

namespace {

// A whole decimal integer (an optional sign, then digits) of at least 1.
bool isPositiveCount(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 1;
}

// The `log` tool of this platform is installed beside the `container`
// program, which the search path need not name: its directory comes first.
std::vector<std::string> environmentFindingTheLogTool() {
  std::vector<std::string> environment = VantrelOS::Command::currentEnvironment();
  const std::string directory = ContainerVersion::CommandLine::executablePath().parent_path().string();
  bool hadPath = false;
  for (auto& entry : environment) {
    if (!entry.starts_with("PATH=")) continue;
    entry = "PATH=" + directory + ":" + entry.substr(5);
    hadPath = true;
  }
  if (!hadPath) environment.push_back("PATH=" + directory + ":/usr/bin:/bin");
  return environment;
}

}  // namespace

void Application::SystemLogs::validate() {
  if (follow) return;
  if (isPositiveCount(last)) return;
  if (!last.empty() && (last.back() == 'm' || last.back() == 'h' || last.back() == 'd') &&
      isPositiveCount(std::string_view(last).substr(0, last.size() - 1)))
    return;
  throw VantrelError(
      VantrelError::Code::invalidArgument,
      "invalid --last value '" + last +
          "': expected a positive integer (seconds) or a value with suffix m, h, or d (e.g. 30, 5m, "
          "1h, 2d)");
}

void Application::SystemLogs::run() {
  std::vector<std::string> arguments{"log", follow ? "stream" : "show", "--info"};
  if (logOptions.debug) arguments.push_back("--debug");
  if (!follow) {
    arguments.push_back("--last");
    arguments.push_back(last);
  }
  arguments.push_back("--predicate");
  arguments.push_back("subsystem = '" + std::string(subsystem) + "'");

  VantrelOS::Command command("/usr/bin/env", std::move(arguments), environmentFindingTheLogTool());
  command.stdin = VantrelOS::FileHandle(STDIN_FILENO, false);
  command.stdout = VantrelOS::FileHandle(STDOUT_FILENO, false);
  command.stderr = VantrelOS::FileHandle(STDERR_FILENO, false);

  // Interrupted, the command asks the tool to end and ends itself at once,
  // with status 0: this replaces the program's usual ending by the signal.
  restoreDefaultSignalDispositions();
  const auto handler = VantrelOS::AsyncSignalHandler::create({SIGINT, SIGTERM});
  auto signals = handler->signals();
  std::jthread interruption([&command, signals = std::move(signals)]() mutable {
    if (!signals.next()) return;
    command.kill(SIGTERM);
    std::_Exit(0);
  });

  try {
    command.start();
  } catch (...) {
    handler->cancel();
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "failed to system logs: " + describeError(std::current_exception()));
  }
  const int status = command.wait();
  handler->cancel();
  if (status != 0) throw ArgumentParser::ExitCode(status);
}

}  // namespace ContainerCommands
