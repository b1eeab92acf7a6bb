/*
 * Compares the first word after the program path with the mode names in turn and hands the
 * remaining words to the mode that matches. Most modes run as a task whose lambda owns copies of
 * the words it needs. A word that matches nothing, or a mode such as `stats` without its required
 * argument, falls through to startApplication, which exits with status 1.
 */
#include "Tarnwick/Main/Dispatch.h"

#include "Tarnwick/Main/BuildWords.h"
#include "Tarnwick/Main/ComposeCLI.h"
#include "Tarnwick/Main/ExecMode.h"
#include "Tarnwick/Main/LoginItemMode.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/ModeTask.h"
#include "Tarnwick/Main/Modes.h"
#include "Tarnwick/Main/RunCLI.h"
#include "Tarnwick/Main/SelfTest/SelfTest.h"
#include "Tarnwick/Main/ServiceModes.h"

namespace Dispatch {

namespace {

// The size check comes first because an iterator moved beyond the end would be undefined
// behaviour; too few words give an empty list.
std::vector<std::string> wordsFrom(const std::vector<std::string>& args, std::size_t first) {
  if (args.size() <= first) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()};
}

}  // namespace

void startApplication() {
  Modes::writeStandardError("narvo: the window is not built yet\n");
  Modes::exitProcess(1);
}

void dispatch(const std::vector<std::string>& args) {
  const auto count = args.size();
  // startApplication does not return, so args[1] exists from here on.
  if (count < 2) startApplication();
  const std::string& mode = args[1];

  if (mode == "exec" && count >= 3) {
    // Left empty when only a container is named, which ExecMode::run answers with a shell. `exec
    // web ls -l` passes "ls", "-l".
    std::optional<std::vector<std::string>> argv;
    if (count > 3) argv = wordsFrom(args, 3);
    ExecMode::runBlocking(args[2], argv);
    return;
  }
  if (mode == "selftest") SelfTest::runBlocking();
  if (mode == "login-item" && count >= 3) {
    Modes::loginItem(args[2]);
    return;
  }
  if (mode == "registry") {
    // The bare word `registry` means `registry list`. The full argument list goes along, so
    // positions still count from the program path.
    const std::string subcommand = count == 2 ? "list" : args[2];
    Modes::runModeTask([subcommand, args] { Modes::registryMode(subcommand, args); });
  }
  if (mode == "stats" && count >= 3) {
    Modes::runModeTask([id = args[2]] { Modes::statsMode(id); });
  }
  if (mode == "pull" && count >= 3) {
    Modes::runModeTask([reference = args[2]] { Modes::pullMode(reference); });
  }
  if (mode == "machine") {
    const std::string subcommand = count == 2 ? "list" : args[2];
    if (subcommand == "exec") {
      if (count < 4) Modes::usageError("usage: machine exec <name>");
      Modes::runModeTask([name = args[3]] { Modes::machineExecMode(name); });
    }
    Modes::runModeTask([subcommand, args] { Modes::machineMode(subcommand, args); });
  }
  if (mode == "build") {
    const auto words = Modes::parseBuildWords(wordsFrom(args, 2));
    if (!words) Modes::usageError(Modes::buildUsage);
    Modes::runModeTask([request = *words] { Modes::buildMode(request); });
  }
  if (mode == "run") {
    RunCLI::run(wordsFrom(args, 2));
    Modes::waitForever();
  }
  if (mode == "compose") {
    ComposeCLI::run(wordsFrom(args, 2));
    return;
  }
  if (mode == "platform" && count >= 3) {
    const std::string& subcommand = args[2];
    if (subcommand == "status") {
      Modes::platformStatus();
      return;
    }
    // Another word after `platform` starts no task here and ends up at startApplication.
    if (subcommand == "install" || subcommand == "remove")
      Modes::runModeTask([subcommand] { Modes::platformMode(subcommand); });
  }
  if (mode == "system" && count >= 3) {
    const std::string& subcommand = args[2];
    if (subcommand == "start" || subcommand == "stop")
      Modes::runModeTask([subcommand] { Modes::systemMode(subcommand); });
  }
  startApplication();
}

}  // namespace Dispatch
