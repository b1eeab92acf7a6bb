// Reporting how a command line ended, and ending the process accordingly.
#pragma once

#include <exception>
#include <string>

#include "ArgumentParser/Command.h"

namespace ArgumentParser {

// What exitWithError prints: the help or version text for a CleanExit;
// for a usage error "Error: " and its message, the usage of the command it
// concerns (the root's when it names none) and where to find the help; for
// any other error "Error: " and its text (what()); nothing for ExitCode.
std::string fullMessage(const std::exception_ptr& error, const CommandType& root);

// 0 for a CleanExit, the code of an ExitCode, 64 for a usage error, 1 otherwise.
int exitCode(const std::exception_ptr& error);

// Prints fullMessage and a line break (help and versions to standard output,
// the rest to standard error) and ends the process with exitCode.
[[noreturn]] void exitWithError(const std::exception_ptr& error, const CommandType& root);

}  // namespace ArgumentParser
