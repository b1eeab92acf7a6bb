// Extraction of one ~200 MB layer, gzip- and zstd-compressed, by our reader
// and by `bsdtar -x`, timed alternately in the same iterations. The counters
// give the seconds of each and their ratio (ours / bsdtar).
//
// The layer is generated on first use in a temporary directory and removed
// at exit; it needs tar, gzip, zstd and bsdtar in PATH.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelArchive/ArchiveReader.h"

// Two benchmarks, one per compression, hand their file extension to extractBoth, which unpacks the
// same archive with both tools in each iteration and sums the seconds of each apart. The archives
// come from a single Layer, built by the first call to layer(), which extractBoth makes ahead of
// its timing loop. The time the library reports covers both extractions and the clearing between
// them, so the counters are what compares the tools.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Appends instead of `"text" + string`, which g++ 12 warns about wrongly.
std::string joined(std::string first, const std::string& second) {
  first += second;
  return first;
}

// Waits for the program and throws unless it exits with status 0; death by a signal counts as
// failure too. The argument pointers borrow from argv, which outlives the call, and the list must
// not be empty because args[0] names the program.
void runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error(joined("cannot start ", argv[0]));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(joined(argv[0], " failed"));
}

// Text-like content that compresses about as well as typical layer files.
void writeGeneratedFile(const fs::path& path, std::size_t size, std::mt19937& generator) {
  static const std::vector<std::string> words = {"layer ",     "image ",         "container ", "0x7f3a ",
                                                 "\n",         "config ",        "lib",        ".so.6 ",
                                                 "usr/share/", "{\"key\": 42} ", "\t",         "ELF"};
  std::string content;
  // The loop overshoots by at most 11 bytes (the longest word has 12), so the spare 16 avoid a
  // reallocation.
  content.reserve(size + 16);
  while (content.size() < size) {
    // About one draw in four adds a raw byte, the low 8 bits of the number, which keeps the text
    // from compressing too well.
    if (generator() % 4 == 0) {
      content.push_back(static_cast<char>(generator()));
    } else {
      content += words[generator() % words.size()];
    }
  }
  content.resize(size);
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

class Layer {
 public:
  Layer() {
    std::string pattern = (fs::temp_directory_path() / "narvo-extract-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const fs::path tree = root_ / "tree";
    // The fixed seed gives the same sizes and contents on every run.
    std::mt19937 generator(42);
    std::size_t total = 0;
    // Many small and middle-sized files in nested directories, and a few large ones.
    for (int directory = 0; total < 140u * 1024 * 1024; ++directory) {
      // The sub number is unique, so paths stay distinct even once the d number wraps at 40.
      const fs::path dir =
          tree / joined("d", std::to_string(directory % 40)) / joined("sub", std::to_string(directory));
      fs::create_directories(dir);
      for (int file = 0; file < 50; ++file) {
        // Files 0, 10, 20, 30 and 40 take 600 KiB each and the other 45 average about 33 KiB, so a
        // directory adds some 4.4 MiB and the loop ends after about 32 of them.
        const std::size_t size = (file % 10 == 0) ? 600 * 1024 : 1024 + generator() % (64 * 1024);
        writeGeneratedFile(dir / joined("f", std::to_string(file)), size, generator);
        total += size;
      }
    }
    fs::create_directories(tree / "big");
    for (int i = 0; i < 3; ++i) {
      writeGeneratedFile(tree / "big" / joined("blob", std::to_string(i)), 20u * 1024 * 1024, generator);
      total += 20u * 1024 * 1024;
    }
    // Counts file contents only, without tar headers and padding.
    uncompressedBytes_ = total;
    const std::string tar = (root_ / "layer.tar").string();
    runProgram({"tar", "-cf", tar, "-C", tree.string(), "."});
    fs::remove_all(tree);
    // -k keeps the tar, which zstd still has to read.
    runProgram({"gzip", "-k", "-6", tar});
    runProgram({"zstd", "-q", "-3", tar, "-o", joined(tar, ".zst")});
    fs::remove(tar);
  }
  ~Layer() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path file(const std::string& extension) const { return root_ / joined("layer.tar.", extension); }
  fs::path target() const { return root_ / "out"; }
  std::size_t uncompressedBytes() const { return uncompressedBytes_; }

 private:
  fs::path root_;
  std::size_t uncompressedBytes_ = 0;
};

Layer& layer() {
  static Layer instance;
  return instance;
}

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void extractBoth(benchmark::State& state, const std::string& extension) {
  const fs::path file = layer().file(extension);
  const fs::path target = layer().target();
  double ours = 0, bsdtar = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    // Alternate which runs first, so neither always meets a warmer cache.
    auto runOurs = [&] {
      // Clearing the last output stays outside secondsOf, so neither tool is charged for it.
      fs::remove_all(target);
      ours += secondsOf([&] {
        // The reader is opened inside the timed work, just as bsdtar's figure includes starting
        // its process.
        VantrelArchive::ArchiveReader reader(file);
        auto rejected = reader.extractContents(target);
        benchmark::DoNotOptimize(rejected);
      });
    };
    auto runBsdtar = [&] {
      fs::remove_all(target);
      // bsdtar's -C needs an existing directory, while our reader is given a path that is not
      // there yet.
      fs::create_directories(target);
      bsdtar += secondsOf([&] { runProgram({"bsdtar", "-xf", file.string(), "-C", target.string()}); });
    };
    // With 4 iterations, ours goes first in rounds 0 and 2 and bsdtar in rounds 1 and 3; an odd
    // count would favour one order.
    if (round++ % 2 == 0) {
      runOurs();
      runBsdtar();
    } else {
      runBsdtar();
      runOurs();
    }
  }
  fs::remove_all(target);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / iterations;
  state.counters["bsdtar_s"] = bsdtar / iterations;
  // The sums suffice here, since the iteration count cancels out.
  state.counters["ratio"] = ours / bsdtar;
  state.counters["layer_MB"] = static_cast<double>(layer().uncompressedBytes()) / 1e6;
}

void BM_ExtractGzipLayer(benchmark::State& state) {
  extractBoth(state, "gz");
}
void BM_ExtractZstdLayer(benchmark::State& state) {
  extractBoth(state, "zst");
}

// Wall time is used because bsdtar's work happens in a child process, which this process's CPU
// time leaves out.
BENCHMARK(BM_ExtractGzipLayer)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ExtractZstdLayer)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();

}  // namespace
