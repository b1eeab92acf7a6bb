// Formatting a 512 MiB image with a journal from a generated tree of about
// 200 MB (several thousand files of mixed sizes in nested directories, with
// symbolic links and hard links): with our formatter (the tree walked and
// streamed in through the formatter's API, as the layer unpacker does) and
// with `mkfs.ext4 -d` into a file of the same size. Both end with the image
// flushed to storage (mkfs.ext4 syncs before it exits). Prints the ratio of
// the median wall times, ours over mkfs.ext4's: at most 1.0 means we are no
// slower. The image is written into $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "FormatTiming.h"
#include "TestSupport.h"
#include "TreeCopy.h"
#include "VantrelEXT4/Formatter.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t imageSize = 512ULL << 20;

struct Setup {
  testsupport::TemporaryDirectory directory;
  fs::path tree = directory / "tree";
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  std::string error;

  Setup() {
    if (!testsupport::haveProgram("mkfs.ext4")) {
      error = "needs mkfs.ext4 in PATH";
      return;
    }
    generateTree();
  }

  // Sizes as in a typical root filesystem: mostly small files, a few large.
  void generateTree() {
    std::mt19937_64 random(20261217);
    std::vector<char> content(8 << 20);
    for (auto& byte : content) byte = static_cast<char>(random());
    const auto fileSize = [&]() -> std::size_t {
      const auto pick = random() % 100;
      if (pick < 80) return random() % 8192;
      if (pick < 99) return 8192 + random() % (128 << 10);
      return (128 << 10) + random() % (4 << 20);
    };
    std::size_t directoryIndex = 0;
    while (bytes < 200'000'000) {
      const fs::path directory = tree / ("dir" + std::to_string(directoryIndex % 8)) /
                                 ("sub" + std::to_string(directoryIndex)) / "leaf";
      fs::create_directories(directory);
      for (int i = 0; i < 150 && bytes < 200'000'000; ++i) {
        const std::size_t size = fileSize();
        const std::size_t offset = random() % (content.size() - size);
        testsupport::writeFile(directory / ("file" + std::to_string(i)),
                               std::string(content.data() + offset, size));
        bytes += size;
        ++files;
        if (i % 25 == 0)
          fs::create_symlink("file" + std::to_string(i), directory / ("link" + std::to_string(i)));
        if (i % 40 == 0)
          fs::create_hard_link(directory / ("file" + std::to_string(i)),
                               directory / ("hard" + std::to_string(i)));
      }
      ++directoryIndex;
    }
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void formatWithOurs(const fs::path& image) {
  VantrelEXT4::EXT4::Formatter formatter(image.string(), 4096, imageSize,
                                         VantrelEXT4::EXT4::JournalConfig::defaultConfig());
  ext4test::copyTree(formatter, setup().tree);
  formatter.close();
  ext4bench::syncFile(image);
}

void formatWithMkfs(const fs::path& image) {
  fs::resize_file(image, imageSize);
  const auto result = testsupport::runCommand(
      {"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", setup().tree.string(), image.string()});
  if (result.exitStatus != 0) throw std::runtime_error("mkfs.ext4 failed: " + result.standardError);
}

std::vector<double> ourSeconds;
std::vector<double> mkfsSeconds;

template <class Format>
void measure(benchmark::State& state, std::vector<double>& seconds, Format format) {
  ext4bench::timeFormats(state, setup().error, seconds, format, [](const fs::path&) {});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().bytes));
  state.counters["files"] = static_cast<double>(setup().files);
}

void BM_FormatWithMkfs(benchmark::State& state) {
  measure(state, mkfsSeconds, formatWithMkfs);
}
void BM_FormatWithFormatter(benchmark::State& state) {
  measure(state, ourSeconds, formatWithOurs);
}

BENCHMARK(BM_FormatWithMkfs)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatWithFormatter)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ourSeconds.empty() && !mkfsSeconds.empty()) {
    const double ours = ext4bench::median(ourSeconds);
    const double theirs = ext4bench::median(mkfsSeconds);
    std::printf("median format of %zu files, %.0f MB: formatter %.3f s, mkfs.ext4 -d %.3f s, ratio %.3f\n",
                setup().files, static_cast<double>(setup().bytes) / 1e6, ours, theirs, ours / theirs);
  }
  return 0;
}
