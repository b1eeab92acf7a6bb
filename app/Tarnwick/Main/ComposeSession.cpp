/*
 * Carries the output rules and the ending of one compose run. Lines pass through say or the
 * verbose checks, while fail and succeed build their text from the subcommand and end the process.
 * runSubcommand chooses the handler.
 */
#include "Tarnwick/Main/ComposeSession.h"

#include "Tarnwick/Main/ModeOutput.h"

void ComposeSession::say(const std::string& line) const {
  if (!quiet()) Modes::printLine(line);
}

void ComposeSession::verboseHeader() const {
  if (!verbose()) return;
  Modes::printLine("file: " + file);
  Modes::printLine("project: " + plan.project);
}

void ComposeSession::fail(const std::exception_ptr& error) const {
  Modes::failWith("compose " + invocation.subcommand, Modes::localizedErrorText(error));
}

void ComposeSession::succeed() const {
  say("compose " + invocation.subcommand + ": ok");
  Modes::exitProcess(0);
}

std::function<void(const Compose::StepKind&, bool)> ComposeSession::steps(const std::string& prefix) const {
  // The level is copied into the returned function, which therefore does not refer to the session
  // and may outlive it.
  const bool silent = quiet();
  return [prefix, silent](const Compose::StepKind& step, bool finished) {
    if (finished && !silent) Modes::printLine(prefix + step.label() + " done");
  };
}

std::function<void(const std::string&)> ComposeSession::diagnostic() const {
  const bool shown = verbose();
  return [shown](const std::string& text) {
    if (shown) Modes::printLine(text);
  };
}

void ComposeSession::runSubcommand() {
  // planOrUp does not return, so no else is needed.
  if (invocation.subcommand == "plan" || invocation.subcommand == "up") planOrUp();
  projectSubcommand();
}
