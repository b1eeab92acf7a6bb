#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <semaphore>
#include <thread>

#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"
#include "Tarnwick/Main/SelfTest/SelfTest.h"

namespace SelfTest {

namespace {

// How long the verdict waits for the deletions checks left running. A
// forced delete takes seconds; a platform that hangs must not hang the
// verdict.
constexpr auto cleanupLimit = std::chrono::seconds(60);

}  // namespace

std::int64_t runChecks(const std::vector<Check>& checks, std::ostream& out) {
  std::int64_t failures = 0;
  for (const auto& check : checks) {
    std::string line;
    try {
      check.operation();
      line = "PASS " + check.name;
    } catch (...) {
      ++failures;
      line = "FAIL " + check.name + ": " + errorText(std::current_exception());
    }
    // Services write to the same streams; each line goes out whole and at once.
    std::fflush(stdout);
    out << line << '\n' << std::flush;
  }
  return failures;
}

std::string verdict(std::int64_t failures) {
  return failures == 0 ? "SELFTEST OK" : "SELFTEST FAILED (" + std::to_string(failures) + ")";
}

void run() {
  const auto failures = runChecks(checks(), std::cout);
  Background::awaitAll(cleanupLimit);
  std::cout << verdict(failures) << '\n' << std::flush;
  std::fflush(nullptr);
  // Threads of the services may still run; nothing of them is waited for.
  std::_Exit(failures == 0 ? 0 : 1);
}

void runBlocking() {
  static std::binary_semaphore finished(0);
  std::thread([] { run(); }).detach();
  finished.acquire();
  std::_Exit(1);
}

}  // namespace SelfTest
