// What the whole-command benchmarks share: timing a piece of work, the
// median of the timings, and ending the run at a command that failed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "TestSupport.h"

namespace benchsupport {

// How long the work took, in seconds, on the monotonic clock.
inline double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The result of a command that succeeded; for one that failed, its outputs
// on standard error and the end of the run.
inline testsupport::CommandResult expectSuccess(testsupport::CommandResult result, const char* what) {
  if (result.exitStatus == 0) return result;
  std::fprintf(stderr, "%s failed (%d):\n%s%s", what, result.exitStatus, result.standardOutput.c_str(),
               result.standardError.c_str());
  std::exit(1);
}

// The middle value; with an even count, the mean of the two middle ones.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace benchsupport
