#include "Tarnwick/Main/SelfTest/RunMode.h"

#include "Tarnwick/Main/SelfTest/CheckSupport.h"

#if __has_include("Tarnwick/Main/RunCLI.h")
#include "Tarnwick/Main/CLIOutput.h"
#include "Tarnwick/Main/RunCLI.h"

namespace SelfTest::RunMode {

std::string run(const std::vector<std::string>& arguments, bool retainExitCode) {
  const auto invocation = RunCLI::parseArgs(arguments);
  return RunCLI::execute(invocation, CLIOutput{CLIOutputLevel::normal}, retainExitCode);
}

}  // namespace SelfTest::RunMode

#else

namespace SelfTest::RunMode {

std::string run(const std::vector<std::string>&, bool) {
  fail("the run mode is not built into this program");
}

}  // namespace SelfTest::RunMode

#endif
