/*
 * Turns the exception that ended a command line into a message and a status. fullMessage and
 * exitCode each rethrow the same exception_ptr and sort it by type; exitWithError prints the one
 * and ends the process with the other. Help and usage texts come from helpMessage and usageLine.
 */
#include "ArgumentParser/Exit.h"

#include <cstdio>
#include <cstdlib>

#include "ArgumentParser/Errors.h"
#include "ArgumentParser/Help.h"

namespace ArgumentParser {

namespace {

std::string helpOf(const CleanExit& exit, const CommandType& root) {
  if (!exit.text().empty()) return exit.text();
  if (!exit.commandPath().empty()) return helpMessage(exit.commandPath());
  if (exit.command()) return helpMessage(root, *exit.command());
  // helpRequest() without arguments fills none of the fields tested above, so the root's help
  // answers it.
  return helpMessage({&root});
}

std::string usageErrorMessage(const UsageError& error, const CommandType& root) {
  std::vector<const CommandType*> path = error.commandPath();
  // usageLine reads the path's last element, so an empty path must not reach it.
  if (path.empty()) path = {&root};
  std::string names;
  for (const CommandType* type : path) {
    const std::string& name = type->configuration().commandName;
    if (!name.empty()) names += (names.empty() ? "" : " ") + name;
  }
  return "Error: " + error.message() + "\nUsage: " + usageLine(path) + "\n  See '" + names +
         " --help' for more information.";
}

}  // namespace

std::string fullMessage(const std::exception_ptr& error, const CommandType& root) {
  // The specific handlers come before std::exception, their base, which would otherwise catch them
  // all.
  try {
    std::rethrow_exception(error);
  } catch (const CleanExit& exit) {
    return helpOf(exit, root);
  } catch (const ExitCode&) {
    return {};
  } catch (const UsageError& usage) {
    return usageErrorMessage(usage, root);
  } catch (const std::exception& other) {
    return std::string("Error: ") + other.what();
  } catch (...) {
    return "Error: unknown error";
  }
}

int exitCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CleanExit&) {
    return 0;
  } catch (const ExitCode& exit) {
    return exit.code();
  } catch (const UsageError&) {
    return validationFailureExitCode;
  } catch (...) {
    return 1;
  }
}

void exitWithError(const std::exception_ptr& error, const CommandType& root) {
  const std::string message = fullMessage(error, root);
  const int code = exitCode(error);
  if (!message.empty()) {
    // Only a CleanExit gets here with 0, as an ExitCode has no message.
    std::FILE* stream = code == 0 ? stdout : stderr;
    std::fputs((message + "\n").c_str(), stream);
  }
  std::exit(code);
}

}  // namespace ArgumentParser
