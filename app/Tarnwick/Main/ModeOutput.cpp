/*
 * Carries text to the two standard descriptors and ends the process. printLine goes through stdio
 * and flushes; the two write functions go straight to the descriptor through writeAll. The failure
 * functions build their whole text first, write it to standard error and leave through
 * exitProcess, with status 1 for a failed mode and 2 for wrong usage.
 */
#include "Tarnwick/Main/ModeOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "VantrelError/VantrelError.h"

namespace Modes {

namespace {

void writeAll(int descriptor, std::string_view text) {
  // A write may take only part of the text, so the loop drops what was taken and offers the rest.
  while (!text.empty()) {
    const auto written = ::write(descriptor, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void writeStandardOutput(std::string_view text) {
  // Lines still held by stdio must reach the descriptor first, or this text would overtake them.
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, text);
}

void writeStandardError(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

void exitProcess(int status) {
  // _exit does not flush stdio, so without these two calls buffered output would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CLIError& cliError) {
    return cliError.message;
  } catch (...) {
    return describeError(error);
  }
}

std::string localizedErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CLIError& cliError) {
    return cliError.message;
  } catch (const Compose::Error& composeError) {
    return composeError.errorDescription();
  } catch (...) {
    return describeError(error);
  }
}

void failWith(std::string_view words, std::string_view text) {
  std::string line(words);
  line += " failed: ";
  line += text;
  line += '\n';
  writeStandardError(line);
  exitProcess(1);
}

void fail(std::string_view words, const std::exception_ptr& error) {
  failWith(words, errorText(error));
}

void usageError(std::string_view usage) {
  std::string text(usage);
  text += '\n';
  writeStandardError(text);
  exitProcess(2);
}

}  // namespace Modes
