// Formatting a tree of sparse files (seven files of 512 MiB each, 3.5 GiB in
// all, of which about 200 MB is data in a few runs and the rest holes) into
// an image: with our formatter (the files streamed in through its API, as the
// layer unpacker streams them) and with `mkfs.ext4 -d`. Both end with the
// image flushed to storage. Prints the median wall times, their ratio (ours
// over mkfs.ext4's) and the blocks each image allocates in its file. The
// image is written into $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "FormatTiming.h"
#include "TestSupport.h"
#include "TreeCopy.h"
#include "VantrelEXT4/Formatter.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t imageSize = 1ULL << 30;
constexpr std::uint64_t fileSize = 512ULL << 20;
constexpr int fileCount = 7;
constexpr int runsPerFile = 4;
constexpr std::size_t runSize = 7 << 20;

struct Setup {
  testsupport::TemporaryDirectory directory;
  fs::path tree = directory / "tree";
  std::uint64_t dataBytes = 0;
  std::string error;

  Setup() {
    if (!testsupport::haveProgram("mkfs.ext4")) {
      error = "needs mkfs.ext4 in PATH";
      return;
    }
    std::mt19937_64 random(20261217);
    std::string run(runSize, '\0');
    fs::create_directories(tree);
    for (int f = 0; f < fileCount; ++f) {
      const fs::path file = tree / ("sparse" + std::to_string(f));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(fileSize)) != 0)
        throw std::runtime_error("cannot make " + file.string());
      for (int r = 0; r < runsPerFile; ++r) {
        for (auto& byte : run) byte = static_cast<char>(random());
        const off_t offset = static_cast<off_t>(fileSize / runsPerFile * r + 12345);
        if (::pwrite(fd, run.data(), run.size(), offset) != static_cast<ssize_t>(run.size()))
          throw std::runtime_error("cannot write " + file.string());
        dataBytes += run.size();
      }
      ::close(fd);
    }
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void formatWithOurs(const fs::path& image) {
  VantrelEXT4::EXT4::Formatter formatter(image.string(), 4096, imageSize);
  ext4test::copyTree(formatter, setup().tree);
  formatter.close();
  ext4bench::syncFile(image);
}

void formatWithMkfs(const fs::path& image) {
  fs::resize_file(image, imageSize);
  const auto result = testsupport::runCommand({"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal",
                                               "-d", setup().tree.string(), image.string()});
  if (result.exitStatus != 0) throw std::runtime_error("mkfs.ext4 failed: " + result.standardError);
}

struct Figures {
  std::vector<double> seconds;
  std::uint64_t allocated = 0;
};
Figures ours;
Figures mkfs;

template <class Format>
void measure(benchmark::State& state, Figures& figures, Format format) {
  ext4bench::timeFormats(state, setup().error, figures.seconds, format, [&](const fs::path& image) {
    struct stat status {};
    if (::stat(image.c_str(), &status) == 0)
      figures.allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
  });
  state.counters["allocatedMB"] = static_cast<double>(figures.allocated) / 1e6;
}

void BM_SparseFormatWithMkfs(benchmark::State& state) {
  measure(state, mkfs, formatWithMkfs);
}
void BM_SparseFormatWithFormatter(benchmark::State& state) {
  measure(state, ours, formatWithOurs);
}

BENCHMARK(BM_SparseFormatWithMkfs)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseFormatWithFormatter)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ours.seconds.empty() && !mkfs.seconds.empty()) {
    std::printf(
        "median format of %d sparse files, %.1f GiB apparent, %.0f MB data: formatter %.3f s (%.0f MB "
        "allocated), mkfs.ext4 -d %.3f s (%.0f MB allocated), ratio %.3f\n",
        fileCount, static_cast<double>(fileCount * fileSize) / (1ULL << 30),
        static_cast<double>(setup().dataBytes) / 1e6, ext4bench::median(ours.seconds),
        static_cast<double>(ours.allocated) / 1e6, ext4bench::median(mkfs.seconds),
        static_cast<double>(mkfs.allocated) / 1e6,
        ext4bench::median(ours.seconds) / ext4bench::median(mkfs.seconds));
  }
  return 0;
}
