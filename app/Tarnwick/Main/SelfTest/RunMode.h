// The run mode's two steps as the checks drive them: parse a `run` argument
// list, then create and start its container. Kept in one place because the
// checks of several files run containers this way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace SelfTest::RunMode {

// Parses the arguments after the word `run` and executes them with normal
// output; returns the container's name. The parser's and the executor's
// errors pass unchanged.
std::string run(const std::vector<std::string>& arguments, bool retainExitCode = false);

}  // namespace SelfTest::RunMode
