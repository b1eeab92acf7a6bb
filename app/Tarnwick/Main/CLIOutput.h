// The verbosity a command line chose, and the warnings it lets through.
#pragma once

#include <string_view>

enum class CLIOutputLevel { quiet, normal, verbose };

struct CLIOutput {
  CLIOutputLevel level = CLIOutputLevel::normal;

  // "warning: <text>" as a line on standard output, unless quiet.
  void warn(std::string_view text) const;
  // "warning: <text>" and a line feed on standard error in one write, unless
  // quiet.
  void warnErr(std::string_view text) const;
};
