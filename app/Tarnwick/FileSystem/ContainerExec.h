// One non-interactive command inside a running container, with its output,
// its error text and its exit status; optionally given up after a time-out,
// optionally as root. A non-zero status is a result, not a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ContainerService {

struct ExecResult {
  std::vector<std::uint8_t> stdout_;  // `stdout` is a macro of the C library
  std::string stderr_;                // decoded, invalid UTF-8 replaced
  std::int32_t exitCode = 0;

  // The output decoded as UTF-8, invalid sequences replaced by U+FFFD.
  std::string stdoutString() const;
};

struct ExecTimeout : std::exception {
  std::vector<std::string> argv;
  std::chrono::duration<double> timeout;

  ExecTimeout(std::vector<std::string> argv, std::chrono::duration<double> timeout);
  // "exec timed out after <seconds, e.g. 5.0> seconds: <argv joined by blanks>"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// Runs argv (executable first) in "/" with the container's init environment,
// as its init user or, with `asRoot`, as 0:0. The platform's errors pass
// unchanged; ExecTimeout when the time-out runs out first, the command then
// going on in the container. VantrelError invalidArgument for an empty argv.
ExecResult exec(const std::string& containerId, const std::vector<std::string>& argv,
                std::optional<std::chrono::duration<double>> timeout, bool asRoot);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(const std::vector<std::uint8_t>& bytes);

}  // namespace ContainerService
