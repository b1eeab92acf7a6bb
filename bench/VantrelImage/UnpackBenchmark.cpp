// Unpacking a ~200 MB image of three gzip layers into a 1 GiB EXT4 file with
// the EXT4 unpacker, against `umoci unpack` of the same image followed by
// `mkfs.ext4 -d` of the unpacked tree; and one ~200 MB layer, gzip and zstd,
// unpacked into an EXT4 file against `bsdtar -x` into a directory. Every run
// ends with its output flushed to storage. Prints the median wall times and
// their ratios (ours over theirs: at most 1.0 means we are no slower). Needs
// root (umoci unpack keeps owners), umoci, mkfs.ext4 and bsdtar; works in
// $TMPDIR (default /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "LayerArchive.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

namespace fs = std::filesystem;
using ext4test::LayerEntry;
using VantrelArchive::Filter;
using VantrelOCI::Descriptor;

// Used for both sides of the image comparison: it is handed to the unpacker, and the file given to
// mkfs.ext4 is extended to it.
constexpr std::uint64_t capacity = 1ULL << 30;
// With three values per series the median is the one at index 1 after sorting.
constexpr int iterations = 3;

// Turns a non-zero exit status into an exception that carries the tool's error output. main does
// not catch it, so a failing tool ends the program instead of adding a bogus time.
void run(const std::vector<std::string>& argv) {
  const auto result = testsupport::runCommand(argv);
  if (result.exitStatus != 0) throw std::runtime_error(argv[0] + " failed: " + result.standardError);
}

// A read-only descriptor is enough: fsync flushes the file's dirty data whichever descriptor wrote
// it.
void syncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + path.string());
  ::close(fd);
}

// Text-like content that compresses about as well as typical layer files.
std::string generated(std::size_t size, std::mt19937_64& random) {
  static const char* words[] = {"layer ", "image ", "lib", ".so.6 ", "usr/share/", "{\"key\": 42} ", "\n", "ELF"};
  std::string text;
  // The last append can pass the wanted size by at most 11 bytes, as the longest word has 12. The
  // 16 spare bytes therefore spare the string a reallocation.
  text.reserve(size + 16);
  while (text.size() < size) {
    // One draw in four adds a random byte, which is hard to compress; the rest add one of the
    // eight words. The modulus below has to match the length of the word table.
    if (random() % 4 == 0) {
      text.push_back(static_cast<char>(random()));
    } else {
      text += words[random() % 8];
    }
  }
  // Cuts off what the last word added beyond the requested size.
  text.resize(size);
  return text;
}

// About `bytes` of files in nested directories, some linked.
std::vector<LayerEntry> layerEntries(const std::string& prefix, std::uint64_t bytes, std::mt19937_64& random) {
  std::vector<LayerEntry> entries;
  std::uint64_t total = 0;
  // The total is checked before each file, not after, so a layer ends with the file that reaches
  // the target and can exceed it by part of that file. Directory entries and links do not count
  // towards it.
  for (int d = 0; total < bytes; ++d) {
    const std::string directory = prefix + "/dir" + std::to_string(d);
    entries.push_back(LayerEntry::directory(directory));
    for (int i = 0; i < 150 && total < bytes; ++i) {
      // Out of 100 draws about 80 give a file below 8 KiB (possibly empty), 19 one from 8 KiB to
      // just under 136 KiB, and one a file from 128 KiB to just under 4 MiB + 128 KiB. Most
      // entries are thus small, while the few large ones still carry much of the data.
      const auto pick = random() % 100;
      const std::size_t size = pick < 80 ? random() % 8192 : pick < 99 ? 8192 + random() % (128 << 10)
                                                                        : (128 << 10) + random() % (4 << 20);
      entries.push_back(LayerEntry::file(directory + "/file" + std::to_string(i), generated(size, random)));
      total += size;
      // In a full directory of 150 files this hits 0, 25, 50, 75, 100 and 125. The symlink target
      // is a bare name, resolved relative to the link's own directory.
      if (i % 25 == 0)
        entries.push_back(LayerEntry::symlink(directory + "/link" + std::to_string(i), "file" + std::to_string(i)));
      // Hits 0, 40, 80 and 120 in a full directory. The target is the full path inside the
      // archive, and its file entry comes earlier, because an extractor can link only to what it
      // has already written.
      if (i % 40 == 0)
        entries.push_back(LayerEntry::hardLink(directory + "/hard" + std::to_string(i),
                                               directory + "/file" + std::to_string(i)));
    }
  }
  return entries;
}

// Reads the whole file into memory to hash it. For layers it is called on the uncompressed tar,
// since a diff ID is the digest of the uncompressed content.
std::string digestOf(const fs::path& file) {
  const std::string bytes = testsupport::readFile(file);
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(bytes)).description();
}

// A layout at `layout` named "app" whose layers are the given files; the
// plain twins give the diff IDs.
void writeLayout(const fs::path& layout, const std::vector<std::pair<fs::path, fs::path>>& layers,
                 const std::string& layerType) {
  // The blob directory is created before the writer that is given it.
  const fs::path blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  VantrelOCI::ContentWriter writer(blobs);
  VantrelOCI::Manifest manifest;
  manifest.schemaVersion = 2;
  manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
  VantrelOCI::Image configuration;
  configuration.architecture = "amd64";
  configuration.os = "linux";
  configuration.rootfs.type = "layers";
  // Builds a descriptor from what the writer reports about a stored blob, so digest and size come
  // from the written content and are not computed a second time here.
  const auto describe = [](std::string type, const VantrelOCI::ContentWriter::Written& written) {
    Descriptor descriptor;
    descriptor.mediaType = std::move(type);
    descriptor.digest = VantrelOCI::ParsedDigest(written.digest).description();
    descriptor.size = written.size;
    return descriptor;
  };
  // Both lists grow in the same step, which keeps layer i of the manifest paired with diff ID i of
  // the configuration.
  for (const auto& [compressed, plain] : layers) {
    manifest.layers.push_back(describe(layerType, writer.create(compressed)));
    configuration.rootfs.diffIDs.push_back(digestOf(plain));
  }
  // The documents are written from the bottom up, because each one holds the digest of the one
  // below: configuration, manifest, index. Writing a parent first would leave it without its
  // child's digest.
  manifest.config = describe(std::string(VantrelOCI::MediaTypes::imageConfig), writer.create(configuration));
  Descriptor entry = describe(std::string(VantrelOCI::MediaTypes::imageManifest), writer.create(manifest));
  // The same platform is passed to the unpacker in main.
  entry.platform = VantrelOCI::Platform("amd64", "linux");
  VantrelOCI::Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(VantrelOCI::MediaTypes::index);
  index.manifests = {entry};
  Descriptor root = describe(std::string(VantrelOCI::MediaTypes::index), writer.create(index));
  // The name has to be on the descriptor before the layout is written from it; umoci later
  // addresses the image as the layout path followed by ":app".
  VantrelOCI::LocalOCILayoutClient::setImageReferenceAnnotation(root, "app");
  VantrelOCI::LocalOCILayoutClient::createOCILayoutStructure(layout, {root});
}

// Uses the steady clock, so that a change of the system time during a run cannot distort the
// result. If the body throws, no time is returned.
double seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, leaving the caller's series in order. The series must not be empty, as the
// middle element is read unchecked.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  for (const std::string program : {"umoci", "mkfs.ext4", "bsdtar"}) {
    if (!testsupport::haveProgram(program)) {
      std::fprintf(stderr, "needs %s in PATH\n", program.c_str());
      return 1;
    }
  }
  testsupport::TemporaryDirectory directory;
  // The fixed seed makes the generated trees repeatable from run to run. The generator is passed
  // on by reference, so each layer continues the sequence and gets different content.
  std::mt19937_64 random(20261217);
  std::vector<std::pair<fs::path, fs::path>> gzipLayers;
  for (int i = 0; i < 3; ++i) {
    // Three times 70 MB gives about 210 MB. The differing prefixes keep the layers from
    // overwriting one another's paths.
    const auto entries = layerEntries("layer" + std::to_string(i), 70'000'000, random);
    const fs::path plain = directory / ("layer" + std::to_string(i) + ".tar");
    ext4test::writeLayer(plain, entries, Filter::none);
    ext4test::writeLayer(directory / ("layer" + std::to_string(i) + ".tar.gz"), entries, Filter::gzip);
    gzipLayers.emplace_back(directory / ("layer" + std::to_string(i) + ".tar.gz"), plain);
  }
  writeLayout(directory / "layout", gzipLayers, std::string(VantrelOCI::MediaTypes::imageLayerGzip));

  // One big layer for the single-layer comparison, gzip and zstd.
  const auto single = layerEntries("single", 200'000'000, random);
  ext4test::writeLayer(directory / "single.tar", single, Filter::none);
  ext4test::writeLayer(directory / "single.tar.gz", single, Filter::gzip);
  ext4test::writeLayer(directory / "single.tar.zst", single, Filter::zstd);
  writeLayout(directory / "gzip-layout", {{directory / "single.tar.gz", directory / "single.tar"}},
              std::string(VantrelOCI::MediaTypes::imageLayerGzip));
  writeLayout(directory / "zstd-layout", {{directory / "single.tar.zst", directory / "single.tar"}},
              std::string(VantrelOCI::MediaTypes::imageLayerZstd));

  // All three images are loaded into the store before any clock starts, so the timings cover
  // unpacking and not the import.
  Vantrel::ImageStore store(directory / "store");
  const auto image = store.load(directory / "layout").at(0);
  const auto gzipImage = store.load(directory / "gzip-layout").at(0);
  const auto zstdImage = store.load(directory / "zstd-layout").at(0);
  Vantrel::EXT4Unpacker unpacker(capacity, std::nullopt);
  const VantrelOCI::Platform platform("amd64", "linux");
  const fs::path output = directory / "out";

  // The flush is inside the timed body, so data still waiting in the page cache counts as
  // unfinished work.
  const auto ours = [&](const Vantrel::Image& which) {
    return seconds([&] {
      unpacker.unpack(which, platform, output / "rootfs.ext4");
      syncFile(output / "rootfs.ext4");
    });
  };
  // Gives each run an empty output directory, then flushes the system, so that writes left over
  // from the previous run are not charged to the next one. It is called outside the timed bodies.
  const auto reset = [&] {
    fs::remove_all(output);
    fs::create_directories(output);
    run({"sync"});
  };
  std::vector<double> oursImage, theirsImage, oursGzip, bsdtarGzip, oursZstd, bsdtarZstd;
  for (int i = 0; i < iterations; ++i) {
    reset();
    oursImage.push_back(ours(image));
    reset();
    theirsImage.push_back(seconds([&] {
      run({"umoci", "unpack", "--image", (directory / "layout").string() + ":app", (output / "bundle").string()});
      const fs::path file = output / "rootfs.ext4";
      testsupport::writeFile(file, "");
      // Extending the empty file fixes the size of the file system: mkfs.ext4 gets no size
      // argument and takes it from the file.
      fs::resize_file(file, capacity);
      run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal", "-d", (output / "bundle/rootfs").string(),
           file.string()});
    }));
    // The tuples hold pointers because elements of an initializer list are const; through a
    // pointer the times still reach the vectors declared above.
    for (const auto& [layerImage, layerFile, oursTimes, bsdtarTimes] :
         {std::tuple{&gzipImage, directory / "single.tar.gz", &oursGzip, &bsdtarGzip},
          std::tuple{&zstdImage, directory / "single.tar.zst", &oursZstd, &bsdtarZstd}}) {
      reset();
      oursTimes->push_back(ours(*layerImage));
      reset();
      bsdtarTimes->push_back(seconds([&] {
        fs::create_directories(output / "tree");
        run({"bsdtar", "-xf", layerFile.string(), "-C", (output / "tree").string()});
        // Flushes the file system that holds the tree in one call, instead of syncing thousands of
        // small files one by one.
        run({"sync", "-f", (output / "tree").string()});
      }));
    }
  }
  reset();
  std::printf("image of 3 gzip layers: unpacker %.3f s, umoci unpack + mkfs.ext4 -d %.3f s, ratio %.3f\n",
              median(oursImage), median(theirsImage), median(oursImage) / median(theirsImage));
  std::printf("one gzip layer: unpacker %.3f s, bsdtar -x %.3f s, ratio %.3f\n", median(oursGzip),
              median(bsdtarGzip), median(oursGzip) / median(bsdtarGzip));
  std::printf("one zstd layer: unpacker %.3f s, bsdtar -x %.3f s, ratio %.3f\n", median(oursZstd),
              median(bsdtarZstd), median(oursZstd) / median(bsdtarZstd));
  return 0;
}
