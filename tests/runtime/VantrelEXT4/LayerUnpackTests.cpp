// Layer archives unpacked into a formatter: entry paths, whiteouts, hard
// links, skipped kinds, progress, compression and damaged archives. Images
// are closed and judged by e2fsck; contents are read back with debugfs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ImageJudge.h"
#include "LayerArchive.h"
#include "RegistryFixture.h"
#include "SourceFiles.h"
#include "TestSupport.h"
#include "VantrelArchive/ArchiveError.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/UnpackError.h"
#include "VantrelExtras/CancellationError.h"

namespace {

namespace fs = std::filesystem;
using ext4test::MiB;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;
using ext4test::LayerEntry;
using VantrelArchive::FileResourceType;
using VantrelArchive::Filter;
using VantrelArchive::Format;
using VantrelExtras::ProgressEvent;

class LayerUnpack : public ::testing::Test {
 protected:
  void SetUp() override { formatter = std::make_unique<Formatter>(image().string(), 4096, 256 * MiB); }

  fs::path image() const { return directory / "image.ext4"; }

  fs::path layer(const std::vector<LayerEntry>& entries, Filter filter = Filter::none) {
    const fs::path file = directory / ("layer" + std::to_string(++layers) + ".tar");
    ext4test::writeLayer(file, entries, filter);
    return file;
  }

  void unpack(const std::vector<LayerEntry>& entries, const VantrelExtras::ProgressHandler& progress = {}) {
    formatter->unpack(layer(entries), Format::paxRestricted, Filter::none, progress);
  }

  bool exists(const std::string& path) const { return formatter->tree().lookup(path) != nullptr; }
  std::vector<std::string> names(const std::string& path) const {
    std::vector<std::string> result;
    for (const auto& [name, child] : formatter->tree().lookup(path)->childrenByName) result.push_back(name);
    return result;
  }
  std::uint32_t inodeOf(const std::string& path) const { return formatter->tree().lookup(path)->inode; }
  const Inode& inode(const std::string& path) const { return *formatter->inodes()[inodeOf(path) - 1]; }

  // Closes the image, expects e2fsck to be content and returns `cat` of the path.
  void closeAndCheck() {
    formatter->close();
    ext4test::expectCleanImage(image());
  }
  std::string contents(const std::string& path) const {
    return testsupport::runExpectingSuccess({"debugfs", "-R", "cat " + path, image().string()});
  }

  testsupport::TemporaryDirectory directory;
  std::unique_ptr<Formatter> formatter;
  int layers = 0;
};

TEST_F(LayerUnpack, EntryPathsAreTakenFromTheImageRoot) {
  unpack({LayerEntry::directory("./", 0700), LayerEntry::directory("./bin/"),
          LayerEntry::file("./bin/sh", "sh"), LayerEntry::file("etc/passwd", "root"),
          LayerEntry::file("/etc//group/", "wheel"),
          // ".." and "." are resolved inside the image: nothing escapes it or gets such a name.
          LayerEntry::file("usr/../../../etc/hosts", "hosts"), LayerEntry::file("./usr/./lib/x", "x")});
  EXPECT_EQ(inode("/").mode, 0x41C0);  // the "./" entry changed the root itself
  EXPECT_EQ(names("/etc"), (std::vector<std::string>{"passwd", "group", "hosts"}));
  EXPECT_TRUE(exists("/usr/lib/x"));
  EXPECT_FALSE(exists("/usr/.."));
  closeAndCheck();
  EXPECT_EQ(contents("/bin/sh"), "sh");
  EXPECT_EQ(contents("/etc/hosts"), "hosts");
}

TEST_F(LayerUnpack, WhiteoutsActWhereTheyStandInTheArchive) {
  unpack({LayerEntry::file("etc/motd", "hello"), LayerEntry::file("etc/dir/a"),
          LayerEntry::file("etc/dir/b/c"), LayerEntry::directory("var", 0750), LayerEntry::file("var/old"),
          LayerEntry::file("keep", "kept")});
  unpack({LayerEntry::whiteout("etc", "motd"), LayerEntry::whiteout("etc", "dir"),
          LayerEntry::whiteout("", "missing"), LayerEntry::file("var/before"), LayerEntry::opaque("var"),
          LayerEntry::file("var/after"), LayerEntry::opaque("nothere")});
  EXPECT_EQ(names("/etc"), std::vector<std::string>{});
  EXPECT_EQ(names("/var"), std::vector<std::string>{"after"});
  EXPECT_EQ(inode("/var").mode, 0x41E8);  // the opaque directory keeps its own attributes
  EXPECT_EQ(names("/"), (std::vector<std::string>{"lost+found", "etc", "var", "keep"}));
  closeAndCheck();
  EXPECT_EQ(contents("/keep"), "kept");
}

TEST_F(LayerUnpack, AnOpaqueRootEmptiesTheWholeTree) {
  unpack({LayerEntry::file("a"), LayerEntry::file("d/b")});
  unpack({LayerEntry::opaque(""), LayerEntry::file("c", "new")});
  EXPECT_EQ(names("/"), std::vector<std::string>{"c"});
  formatter->close();
  EXPECT_EQ(contents("/c"), "new");
}

TEST_F(LayerUnpack, AnOpaqueMarkerInAFileIsRefused) {
  unpack({LayerEntry::file("f")});
  try {
    unpack({LayerEntry::opaque("f")});
    ADD_FAILURE() << "no error";
  } catch (const Formatter::Error& error) {
    EXPECT_EQ(error.description(), "/f is not a directory");
  }
}

TEST_F(LayerUnpack, HardLinksAreMadeAfterEveryOtherEntry) {
  unpack({LayerEntry::hardLink("early", "late"), LayerEntry::file("late", "content"),
          LayerEntry::hardLink("a", "b"), LayerEntry::hardLink("b", "c"), LayerEntry::file("c", "chain"),
          LayerEntry::hardLink("sub/dir/x", "c")});
  EXPECT_EQ(inodeOf("/early"), inodeOf("/late"));
  EXPECT_EQ(inodeOf("/a"), inodeOf("/c"));
  EXPECT_EQ(inodeOf("/b"), inodeOf("/c"));
  EXPECT_EQ(inodeOf("/sub/dir/x"), inodeOf("/c"));
  EXPECT_EQ(inode("/c").linksCount, 4);
  // A link may point at what an earlier layer wrote.
  unpack({LayerEntry::hardLink("again", "late")});
  EXPECT_EQ(inode("/late").linksCount, 3);
  closeAndCheck();
  EXPECT_EQ(contents("/a"), "chain");
  EXPECT_EQ(contents("/again"), "content");
}

TEST_F(LayerUnpack, HardLinkFailures) {
  struct Case {
    std::string name;
    std::vector<LayerEntry> entries;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"loop", {LayerEntry::hardLink("a", "b"), LayerEntry::hardLink("b", "a")}, "circular links found"},
           {"self", {LayerEntry::file("x"), LayerEntry::hardLink("a", "a")}, "circular links found"},
           {"missing target", {LayerEntry::hardLink("a", "nothere")}, "/nothere not found"},
           {"directory target",
            {LayerEntry::directory("d"), LayerEntry::hardLink("l", "d")},
            "cannot create hard links to directory target: /l"},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    try {
      unpack(c.entries);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A loop is found before any link is made, after the other entries are written.
  SetUp();
  EXPECT_THROW(unpack({LayerEntry::file("x"), LayerEntry::hardLink("y", "x"), LayerEntry::hardLink("a", "b"),
                       LayerEntry::hardLink("b", "a")}),
               UnpackError);
  EXPECT_TRUE(exists("/x"));
  EXPECT_FALSE(exists("/y"));
}

TEST_F(LayerUnpack, ProgressAddsUpToTheScannedTotals) {
  LayerEntry fifo = LayerEntry::file("pipe");
  fifo.type = FileResourceType::namedPipe;
  LayerEntry device = LayerEntry::file("null");
  device.type = FileResourceType::characterSpecial;
  std::vector<std::vector<ProgressEvent>> calls;
  unpack({LayerEntry::directory("d"), LayerEntry::file("d/ten", "0123456789"), LayerEntry::file("d/empty"),
          LayerEntry::file("d/five", "01234")},
         [&](const std::vector<ProgressEvent>& events) { calls.push_back(events); });
  const std::vector<std::vector<ProgressEvent>> expected{
      {ProgressEvent::addTotalSize(15), ProgressEvent::addTotalItems(4)},
      {ProgressEvent::addItems(1)},
      {ProgressEvent::addSize(10)},
      {ProgressEvent::addItems(1)},
      {ProgressEvent::addSize(0)},
      {ProgressEvent::addItems(1)},
      {ProgressEvent::addSize(5)},
      {ProgressEvent::addItems(1)}};
  EXPECT_EQ(calls, expected);

  // Devices and pipes leave no trace but count as items; whiteouts and links count too.
  calls.clear();
  unpack({fifo, device, LayerEntry::whiteout("d", "ten"), LayerEntry::hardLink("d/link", "d/five")},
         [&](const std::vector<ProgressEvent>& events) { calls.push_back(events); });
  EXPECT_EQ(calls.front(), std::vector<ProgressEvent>{ProgressEvent::addTotalItems(4)});
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_FALSE(exists("/pipe"));
  EXPECT_FALSE(exists("/null"));
  EXPECT_EQ(Formatter::scanArchiveHeaders(Format::paxRestricted, Filter::none, directory / "layer1.tar").size,
            15);
  closeAndCheck();
}

TEST_F(LayerUnpack, CompressedLayersStreamWithoutTemporaryFiles) {
  // Anything decompressed to a file would land in the temporary directory.
  testsupport::TemporaryDirectory scratch;
  testsupport::ScopedEnvironmentVariable tmpdir("TMPDIR", scratch.path().string());
  const std::vector<LayerEntry> entries{LayerEntry::file("big", std::string(3 * MiB, 'z')),
                                        LayerEntry::file("small", "s")};
  for (const Filter filter : {Filter::gzip, Filter::zstd}) {
    SetUp();
    std::int64_t size = 0;
    formatter->unpack(layer(entries, filter), Format::paxRestricted, filter,
                      [&](const std::vector<ProgressEvent>& events) {
                        for (const auto& event : events)
                          if (event.kind() == ProgressEvent::Kind::addSize) size += event.value();
                      });
    EXPECT_EQ(size, static_cast<std::int64_t>(3 * MiB + 1));
    closeAndCheck();
    EXPECT_EQ(contents("/small"), "s");
    EXPECT_TRUE(testsupport::namesIn(scratch.path()).empty());
  }
  // Also when the layer is not what its filter says.
  SetUp();
  EXPECT_ANY_THROW(formatter->unpack(layer(entries, Filter::gzip), Format::paxRestricted, Filter::zstd,
                                     [](const std::vector<ProgressEvent>&) {}));
  EXPECT_TRUE(testsupport::namesIn(scratch.path()).empty());
}

TEST_F(LayerUnpack, ACutOffLayerFailsInsteadOfStoringAShortFile) {
  for (const Filter filter : {Filter::none, Filter::gzip, Filter::zstd}) {
    SCOPED_TRACE(std::string(VantrelArchive::rawValue(filter)));
    SetUp();
    std::string random(2 * MiB, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path file = layer({LayerEntry::file("first", "1"), LayerEntry::file("large", random)}, filter);
    fs::resize_file(file, fs::file_size(file) / 2);
    // The failure names the member whose data broke off, not some later header.
    try {
      formatter->unpack(file, Format::paxRestricted, filter);
      ADD_FAILURE() << "no error";
    } catch (const VantrelArchive::ArchiveError& error) {
      EXPECT_EQ(error.kind(), VantrelArchive::ArchiveError::Kind::failedToExtractArchive);
      EXPECT_EQ(error.message(), "failed to read data for: large");
    }
  }
}

TEST_F(LayerUnpack, AStopRequestEndsTheRunBetweenEntries) {
  std::stop_source stop;
  stop.request_stop();
  auto reader = Formatter::openLayer(Format::paxRestricted, Filter::none, layer({LayerEntry::file("a")}));
  EXPECT_THROW(formatter->unpack(reader, {}, stop.get_token()), VantrelExtras::CancellationError);
  EXPECT_FALSE(exists("/a"));
}

}  // namespace
