// The self-check mode, `narvo selftest`: 42 named checks run one after the
// other against the program's own rules and the live platform, a PASS or
// FAIL line for each, and a verdict that decides the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace SelfTest {

// A check passes by returning and fails by throwing; what it throws is what
// its FAIL line shows.
struct Check {
  int number = 0;
  std::string name;
  std::function<void()> operation;
};

// The 42 checks in the order they run.
const std::vector<Check>& checks();

// Runs the checks in order, writing one line per check to `out`, and
// returns the number that failed. A failed check never stops the run.
std::int64_t runChecks(const std::vector<Check>& checks, std::ostream& out);

// The verdict line for a failure count: "SELFTEST OK" or
// "SELFTEST FAILED (<count>)".
std::string verdict(std::int64_t failures);

// Runs every check, waits (bounded) for the clean-ups the checks left
// running, prints the verdict and ends the process: status 0 when every
// check passed, else 1. Never returns.
[[noreturn]] void run();

// The mode's entry: runs run() on a thread of its own while the calling
// thread waits. Never returns.
[[noreturn]] void runBlocking();

}  // namespace SelfTest
