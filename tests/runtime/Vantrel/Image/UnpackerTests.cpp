// Images unpacked into EXT4 files: layers of every compression with
// whiteouts, an opaque directory and hard links, judged by e2fsck and
// compared, through a loop mount, with what umoci unpacks of the same image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "ImageJudge.h"
#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "LayerArchive.h"
#include "Vantrel/Image/Unpacker/ArrivingBlobs.h"
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using ext4test::LayerEntry;
using Vantrel::EXT4Unpacker;
using Vantrel::Image;
using VantrelArchive::Filter;
using VantrelExtras::ProgressEvent;

constexpr std::uint64_t capacity = 256ULL << 20;

std::string mediaTypeOf(Filter filter) {
  switch (filter) {
    case Filter::gzip:
      return std::string(VantrelOCI::MediaTypes::imageLayerGzip);
    case Filter::zstd:
      return std::string(VantrelOCI::MediaTypes::imageLayerZstd);
    default:
      return std::string(VantrelOCI::MediaTypes::imageLayer);
  }
}

// One line per entry below `root`: path, type, permissions, contents or link
// target, and which earlier path shares its inode.
std::vector<std::string> describeTree(const fs::path& root) {
  std::vector<std::string> lines;
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    // Lexically: fs::relative would follow a link and name it after its target.
    const std::string relative = path.lexically_relative(root).string();
    if (relative == "lost+found") continue;
    struct stat status {};
    ::lstat(path.c_str(), &status);
    std::string line = relative + " mode " + std::to_string(status.st_mode);
    if (S_ISREG(status.st_mode)) {
      line += " data " +
              VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(testsupport::readFile(path))).encoded();
      const auto [first, added] = firstNames.emplace(std::pair{status.st_dev, status.st_ino}, relative);
      if (!added) line += " same as " + first->second;
    } else if (S_ISLNK(status.st_mode)) {
      line += " -> " + fs::read_symlink(path).string();
    }
    lines.push_back(line);
  }
  return lines;
}

// Stands in for a pull's downloads: copies each blob into a file of its own
// a piece at a time, telling `blobs` after every piece, the last layer
// first, so that the unpack reading the first has to wait for it. With
// `cutAfter`, the downloads give up (abandon) after that many bytes of the
// first layer.
void download(const Image& image, const std::vector<Descriptor>& layers, const fs::path& directory,
              Vantrel::ArrivingBlobs& blobs, std::optional<std::size_t> cutAfter = std::nullopt) {
  constexpr std::size_t piece = 1000;
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    const std::string bytes = testsupport::readFile(image.getContent(layer->digest)->path());
    const fs::path partial = directory / (VantrelOCI::validatedDigestEncoding(layer->digest) + ".partial");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool cut = cutAfter && layer == std::prev(layers.rend());
    const std::size_t end = cut ? std::min(*cutAfter, bytes.size()) : bytes.size();
    for (std::size_t written = 0; written < end;) {
      const std::size_t n = std::min(piece, end - written);
      ASSERT_EQ(::write(fd, bytes.data() + written, n), static_cast<ssize_t>(n));
      written += n;
      blobs.written(layer->digest, partial, static_cast<std::int64_t>(written));
    }
    ::close(fd);
    if (cut) return blobs.abandon();
    const fs::path done = directory / VantrelOCI::validatedDigestEncoding(layer->digest);
    fs::rename(partial, done);
    blobs.complete(layer->digest, done);
  }
}

class Unpacking : public ::testing::Test {
 protected:
  // A layout image of the layers, recorded in the store under "app".
  // umoci reads no zstd layers: it gets a twin layout where they are gzip.
  Image layeredImage(const std::vector<std::pair<std::vector<LayerEntry>, Filter>>& layers) {
    writeLayout(layout, layers, false);
    writeLayout(umociLayout, layers, true);
    return store.load(layout).at(0);
  }

  void writeLayout(const fs::path& target,
                   const std::vector<std::pair<std::vector<LayerEntry>, Filter>>& layers, bool zstdAsGzip) {
    makeLayout(target, [&](ImageBuilder& b) {
      std::vector<Descriptor> descriptors;
      VantrelOCI::Image configuration;
      configuration.architecture = "amd64";
      configuration.os = "linux";
      configuration.rootfs.type = "layers";
      int n = 0;
      for (const auto& [entries, given] : layers) {
        const Filter filter = zstdAsGzip && given == Filter::zstd ? Filter::gzip : given;
        const fs::path file = directory / ("layer" + std::to_string(n++));
        ext4test::writeLayer(file, entries, filter);
        descriptors.push_back(b.blob(testsupport::readFile(file), mediaTypeOf(filter)));
        // The same entries written plain are the layer's uncompressed bytes.
        ext4test::writeLayer(file, entries, Filter::none);
        configuration.rootfs.diffIDs.push_back(
            VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(testsupport::readFile(file))).description());
      }
      const Descriptor config =
          b.blob(JSONCoding::encode(configuration), std::string(VantrelOCI::MediaTypes::imageConfig));
      return std::vector<std::pair<std::optional<std::string>, Descriptor>>{
          {"app", b.index({b.manifest(config, descriptors, linuxAmd64)})}};
    });
  }

  testsupport::TemporaryDirectory directory;
  fs::path layout = directory / "layout";
  fs::path umociLayout = directory / "umoci-layout";
  Vantrel::ImageStore store{directory / "store"};
  EXT4Unpacker unpacker{capacity, std::nullopt};
};

TEST_F(Unpacking, LayersOfEveryKindMatchWhatUmociUnpacks) {
  const std::string big(3 << 20, 'b');
  const Image image = layeredImage({
      {{LayerEntry::directory("etc"), LayerEntry::file("etc/motd", "welcome"),
        LayerEntry::file("etc/hostname", "h"), LayerEntry::directory("var/cache"),
        LayerEntry::file("var/cache/a", "a"), LayerEntry::file("var/cache/b", "b"),
        LayerEntry::directory("opt/old"), LayerEntry::file("opt/old/x", "x"), LayerEntry::file("big", big),
        LayerEntry::symlink("bin", "usr/bin")},
       Filter::gzip},
      {{LayerEntry::whiteout("etc", "motd"), LayerEntry::whiteout("opt", "old"),
        LayerEntry::opaque("var/cache"), LayerEntry::file("var/cache/c", "c"),
        LayerEntry::directory("usr/bin"), LayerEntry::file("usr/bin/tool", "t", 0755),
        LayerEntry::hardLink("usr/bin/tool2", "usr/bin/tool")},
       Filter::zstd},
      {{LayerEntry::file("c", "chain"), LayerEntry::hardLink("b", "c"), LayerEntry::hardLink("a", "b"),
        LayerEntry::file("etc/hostname", "replaced")},
       Filter::none},
  });
  const fs::path file = directory / "rootfs.ext4";
  std::vector<std::vector<ProgressEvent>> calls;
  const Vantrel::Mount mount = unpacker.unpack(
      image, linuxAmd64, file, [&](const std::vector<ProgressEvent>& events) { calls.push_back(events); });
  EXPECT_EQ(mount.type, "ext4");
  EXPECT_EQ(mount.source, file.string());
  EXPECT_EQ(mount.destination, "/");
  EXPECT_TRUE(mount.options.empty());
  EXPECT_TRUE(mount.isBlock());
  EXPECT_EQ(fs::file_size(file), capacity);
  ext4test::expectCleanImage(file);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front()[0].kind(), ProgressEvent::Kind::addTotalSize);
  EXPECT_EQ(calls.front()[1], ProgressEvent::addTotalItems(21));

  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("umoci");
  const fs::path bundle = directory / "bundle";
  testsupport::runExpectingSuccess(
      {"umoci", "unpack", "--image", umociLayout.string() + ":app", bundle.string()});
  ext4test::MountedImage mounted(file);
  const auto ours = describeTree(mounted.path());
  EXPECT_EQ(ours, describeTree(bundle / "rootfs"));
  EXPECT_EQ(std::count_if(ours.begin(), ours.end(),
                          [](const std::string& line) { return line.find("same as") != std::string::npos; }),
            3);
}

// Layers read while they are still arriving, in pieces, make the filesystem
// that unpacking the stored layers makes, also when the unpack reads them
// only after the downloads are over (abandoned, as a pull that stored its
// image does); a layer whose download breaks off fails the unpack instead of
// ending it early.
TEST_F(Unpacking, LayersReadWhileTheyArriveMakeTheSameFilesystem) {
  const Image image = layeredImage({
      {{LayerEntry::directory("etc"), LayerEntry::file("etc/motd", "welcome"),
        LayerEntry::file("big", std::string(1 << 20, 'b')), LayerEntry::symlink("bin", "usr/bin")},
       Filter::gzip},
      {{LayerEntry::whiteout("etc", "motd"), LayerEntry::directory("usr/bin"),
        LayerEntry::file("usr/bin/tool", "t", 0755), LayerEntry::hardLink("usr/bin/tool2", "usr/bin/tool")},
       Filter::zstd},
      {{LayerEntry::file("etc/hostname", "replaced")}, Filter::none},
  });
  const auto layers = image.manifest(linuxAmd64).layers;
  const auto streams = [](Vantrel::ArrivingBlobs& blobs) {
    return [&blobs](const Descriptor& layer) { return blobs.follow(layer.digest); };
  };

  Vantrel::ArrivingBlobs blobs;
  const fs::path arrivals = directory / "arrivals";
  fs::create_directories(arrivals);
  std::jthread downloads([&] { download(image, layers, arrivals, blobs); });
  const fs::path streamed = directory / "streamed.ext4";
  const Vantrel::Mount mount = unpacker.unpack(layers, streams(blobs), streamed);
  downloads.join();
  EXPECT_EQ(mount.source, streamed.string());
  EXPECT_EQ(mount.destination, "/");
  ext4test::expectCleanImage(streamed);

  blobs.abandon();
  const fs::path late = directory / "late.ext4";
  unpacker.unpack(layers, streams(blobs), late);
  ext4test::expectCleanImage(late);

  Vantrel::ArrivingBlobs cut;
  const fs::path cutArrivals = directory / "cut";
  fs::create_directories(cutArrivals);
  std::jthread cutDownloads([&] { download(image, layers, cutArrivals, cut, 5000); });
  EXPECT_ANY_THROW(unpacker.unpack(layers, streams(cut), directory / "cut.ext4"));

  NARVO_REQUIRE_ROOT();
  const fs::path stored = directory / "stored.ext4";
  unpacker.unpack(image, linuxAmd64, stored);
  ext4test::MountedImage fromStream(streamed);
  ext4test::MountedImage fromStore(stored);
  ext4test::MountedImage fromLate(late);
  EXPECT_EQ(describeTree(fromStream.path()), describeTree(fromStore.path()));
  EXPECT_EQ(describeTree(fromLate.path()), describeTree(fromStore.path()));
}

TEST_F(Unpacking, RefusalsAndEdges) {
  const Image image = layeredImage({{{LayerEntry::file("a", "a")}, Filter::gzip}});
  const fs::path existing = directory / "existing";
  testsupport::writeFile(existing, "keep");
  expectVantrelError([&] { unpacker.unpack(image, linuxAmd64, existing); }, VantrelError::Code::exists,
                     "block device already exists at " + existing.string());
  EXPECT_EQ(testsupport::readFile(existing), "keep");

  const fs::path never = directory / "never.ext4";
  expectVantrelError([&] { unpacker.unpack(image, linuxArm64, never); }, VantrelError::Code::unsupported,
                     "platform linux/arm64");
  EXPECT_FALSE(fs::exists(never));

  // A layer of a media type no filter serves fails before any layer is
  // unpacked; the file stays, an empty filesystem.
  const Image odd = recordImage(store, "odd:1", [](ImageBuilder& b) {
    return b.index({b.manifest(b.config(linuxAmd64),
                               {b.layer("x"), b.blob("bz", "application/vnd.oci.image.layer.v1.tar+bzip2")},
                               linuxAmd64)});
  });
  const fs::path oddFile = directory / "odd.ext4";
  expectVantrelError([&] { unpacker.unpack(odd, linuxAmd64, oddFile); }, VantrelError::Code::unsupported,
                     "media type application/vnd.oci.image.layer.v1.tar+bzip2 not supported.");
  ext4test::expectCleanImage(oddFile);

  // No layers: an empty filesystem, and no progress to report.
  const Image empty = recordImage(store, "empty:1", [](ImageBuilder& b) {
    return b.index({b.manifest(b.config(linuxAmd64), {}, linuxAmd64)});
  });
  bool called = false;
  unpacker.unpack(empty, linuxAmd64, directory / "empty.ext4", [&](const auto&) { called = true; });
  EXPECT_FALSE(called);
  ext4test::expectCleanImage(directory / "empty.ext4");
}

}  // namespace
