// What the formatting benchmarks share: each iteration formats a fresh image
// file in $TMPDIR (default /tmp) and is timed by hand; the first image of a
// run is judged by e2fsck.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageJudge.h"
#include "TestSupport.h"

namespace ext4bench {

inline void syncFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + path.string());
  ::close(fd);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times `format(image)` once per iteration into `seconds`, then calls
// `inspect(image)` (untimed) while the image is still there. A non-empty
// `setupError` skips the benchmark with it.
template <class Format, class Inspect>
void timeFormats(benchmark::State& state, const std::string& setupError, std::vector<double>& seconds,
                 Format format, Inspect inspect) {
  if (!setupError.empty()) {
    state.SkipWithError(setupError.c_str());
    return;
  }
  for (auto _ : state) {
    testsupport::TemporaryDirectory target;
    const std::filesystem::path image = target / "image.ext4";
    testsupport::writeFile(image, "");
    const auto start = std::chrono::steady_clock::now();
    format(image);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    seconds.push_back(elapsed.count());
    inspect(image);
    if (seconds.size() == 1) {
      const auto check = ext4test::checkImage(image);
      if (check.exitStatus != 0)
        state.SkipWithError(("e2fsck found faults:\n" + check.standardOutput).c_str());
    }
  }
}

}  // namespace ext4bench
