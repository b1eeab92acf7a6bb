/*
 * Prefixes warning text and sends it to standard output or standard error, with the quiet level
 * dropping both kinds.
 */
#include "Tarnwick/Main/CLIOutput.h"

#include <string>

#include "Tarnwick/Main/ModeOutput.h"

void CLIOutput::warn(std::string_view text) const {
  if (level == CLIOutputLevel::quiet) return;
  Modes::printLine("warning: " + std::string(text));
}

void CLIOutput::warnErr(std::string_view text) const {
  if (level == CLIOutputLevel::quiet) return;
  Modes::writeStandardError("warning: " + std::string(text) + "\n");
}
