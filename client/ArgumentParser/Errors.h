// The ways a command line ends other than a successful parse: usage errors
// (exit status 64), requests for help or the version (status 0) and an
// explicit exit status.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ArgumentParser {

class CommandType;

// A command line that cannot be accepted: an unknown option, a missing or
// malformed value, a missing or surplus argument. Shown with the usage of
// the command it concerns.
class UsageError : public std::exception {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The commands, root first, whose usage explains the error; empty when the
  // error did not come from parsing a command tree (the root's usage is shown).
  const std::vector<const CommandType*>& commandPath() const { return commandPath_; }
  void setCommandPath(std::vector<const CommandType*> path) { commandPath_ = std::move(path); }

 private:
  std::string message_;
  std::vector<const CommandType*> commandPath_;
};

// What a `validate()` of a command or an option group throws.
class ValidationError : public UsageError {
 public:
  using UsageError::UsageError;
};

// Not a failure: help or the version was asked for. The text goes to
// standard output and the process ends with status 0.
class CleanExit : public std::exception {
 public:
  // The help of the commands on `path` (root first). An empty path means the
  // command that was run, which the error reporter takes to be the root.
  static CleanExit helpRequest(std::vector<const CommandType*> path = {});
  // The help of one command, wherever it sits under the root.
  static CleanExit helpRequest(const CommandType& command);
  // Text that is ready to print: a version, or help already rendered.
  static CleanExit message(std::string text);

  const std::vector<const CommandType*>& commandPath() const { return commandPath_; }
  const CommandType* command() const { return command_; }
  // Empty unless made by message().
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return "clean exit"; }

 private:
  CleanExit() = default;
  std::vector<const CommandType*> commandPath_;
  const CommandType* command_ = nullptr;
  std::string text_;
};

// Ends the process with this status and prints nothing.
class ExitCode : public std::exception {
 public:
  explicit ExitCode(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return "exit code"; }

 private:
  int code_;
};

// The status of usage errors (EX_USAGE).
inline constexpr int validationFailureExitCode = 64;

}  // namespace ArgumentParser
