/*
 * Parses a `run` argument list completely before anything is executed, so a list the parser
 * refuses never gets as far as a container.
 */
#include "Tarnwick/Main/SelfTest/RunMode.h"

#include "Tarnwick/Main/CLIOutput.h"
#include "Tarnwick/Main/RunCLI.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"

namespace SelfTest::RunMode {

std::string run(const std::vector<std::string>& arguments, bool retainExitCode) {
  const auto invocation = RunCLI::parseArgs(arguments);
  return RunCLI::execute(invocation, CLIOutput{CLIOutputLevel::normal}, retainExitCode);
}

}  // namespace SelfTest::RunMode
