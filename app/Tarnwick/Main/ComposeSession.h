// One run of the compose mode after parsing: the compose file, the
// invocation, the output level and, once loaded, the project's plan; and the
// output rules every subcommand follows.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "Tarnwick/Compose/ComposePlan.h"
#include "Tarnwick/Main/CLIOutput.h"
#include "Tarnwick/Main/ComposeCLI.h"

struct ComposeSession {
  std::string file;
  ComposeCLI::Invocation invocation;
  CLIOutputLevel level = CLIOutputLevel::normal;
  bool discovered = false;  // the file came from discovery
  std::optional<std::string> discoveryWarning;
  Compose::Plan plan;  // the whole plan, once loaded

  CLIOutput output() const { return CLIOutput{level}; }
  bool quiet() const { return level == CLIOutputLevel::quiet; }
  bool verbose() const { return level == CLIOutputLevel::verbose; }

  // A line on standard output unless quiet.
  void say(const std::string& line) const;
  // "file: " and "project: " lines, at the verbose level only.
  void verboseHeader() const;
  // "compose <subcommand> failed: <message>" on standard error, status 1.
  [[noreturn]] void fail(const std::exception_ptr& error) const;
  // "compose <subcommand>: ok", then status 0.
  [[noreturn]] void succeed() const;
  // Prints "<prefix><label> done" for each finished step, unless quiet.
  std::function<void(const Compose::StepKind&, bool)> steps(const std::string& prefix) const;
  // Prints the engine's diagnostics at the verbose level.
  std::function<void(const std::string&)> diagnostic() const;

  // Runs the invocation's subcommand on the loaded plan; ends the process.
  [[noreturn]] void runSubcommand();

  // The subcommands, each ending the process.
  [[noreturn]] void planOrUp();
  [[noreturn]] void projectSubcommand();
};
