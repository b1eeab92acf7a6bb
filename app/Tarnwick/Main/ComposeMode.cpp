// The compose mode's frame: parse, choose the output level, find the compose
// file, then load the project and run the subcommand on a task that ends the
// process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ContainerPersistence/PathUtils.h"
#include "Tarnwick/Backend/LoggingConfig.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Main/ComposeCLI.h"
#include "Tarnwick/Main/ComposeSession.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/ModeTask.h"

namespace {

// Takes its own copy of the session, which it must be able to change: the plan is filled in here
// before the subcommand runs.
[[noreturn]] void composeTask(ComposeSession session) {
  const auto fail = [&session](const std::exception_ptr& error) { session.fail(error); };
  try {
    // The path is made absolute first so that it has a parent directory even when only a file name
    // was given. With "compose.yml" in /srv/shop, composeDir is /srv/shop and the parser receives
    // "shop" as the directory's name.
    const auto absolute = std::filesystem::absolute(session.file);
    const auto text = Compose::readTextFile(absolute.string());
    if (!text) throw std::runtime_error("cannot read the compose file " + session.file);
    const auto composeDir = absolute.parent_path();
    auto environment = Compose::effectiveEnvironment(composeDir.string(), session.invocation.envFile,
                                                     ContainerPersistence::processEnvironment());
    // Printed before the parse, so these warnings appear even if the compose file is then
    // rejected.
    for (const auto& warning : environment.warnings) session.output().warn(warning);
    session.plan =
        Compose::parse(*text, composeDir.filename().string(), composeDir.string(), environment.environment);
  } catch (...) {
    fail(std::current_exception());
  }
  session.runSubcommand();
}

}  // namespace

void ComposeCLI::run(const std::vector<std::string>& args) {
  const auto invocation = parse(args);
  ComposeSession session;
  session.invocation = invocation;
  // parse has already refused verbose and quiet together, so the order of these tests does not
  // matter.
  session.level = invocation.flags.contains("verbose") ? CLIOutputLevel::verbose
                  : invocation.flags.contains("quiet") ? CLIOutputLevel::quiet
                                                       : CLIOutputLevel::normal;
  // A log level that was set explicitly takes precedence over --verbose.
  if (session.level == CLIOutputLevel::verbose && !LoggingConfig::explicitlySet)
    LoggingConfig::level = ContainerLog::LogLevel::debug;
  // A file named on the command line skips discovery, leaving discovered false and
  // discoveryWarning empty, which planOrUp relies on when it prints.
  if (invocation.file) {
    session.file = *invocation.file;
  } else {
    const auto found = Compose::discoverFile(std::filesystem::current_path().string(),
                                             ContainerPersistence::processEnvironment());
    if (!found) {
      Modes::writeStandardError(
          "no compose file found (looked for compose.yaml, compose.yml, docker-compose.yml, "
          "docker-compose.yaml "
          "in this and parent directories)\n");
      Modes::exitProcess(1);
    }
    session.file = found->path;
    session.discovered = true;
    session.discoveryWarning = found->warning;
  }
  // The lambda holds a copy of the session, so the detached thread does not depend on this stack
  // frame. The calling thread then only waits, and the task ends the process.
  std::thread([session] { composeTask(session); }).detach();
  Modes::waitForever();
}
