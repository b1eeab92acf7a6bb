// One run of a docker credential helper: the program is started with its
// arguments and environment, given its standard input, and read to the end
// of its output, all within a time limit. A helper still running at the
// limit is killed with everything it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace DockerCredentialHelpers {

struct HelperRun {
  std::vector<std::uint8_t> output;
  std::string errorText;  // UTF-8, invalid bytes replaced
  std::int32_t status = 0;
  bool timedOut = false;
};

// The launch error when the program cannot be started.
HelperRun runHelper(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::string& input,
                    std::chrono::milliseconds timeLimit);

}  // namespace DockerCredentialHelpers
