// Layer archives unpacked into a formatter: entry paths, whiteouts, hard
// links, skipped kinds, progress, compression and damaged archives. Images
// are closed and judged by e2fsck; contents are read back with debugfs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ImageJudge.h"
#include "LayerArchive.h"
#include "PeerTools.h"
#include "RegistryFixture.h"
#include "SourceFiles.h"
#include "Streams.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelArchive/ArchiveError.h"
#include "VantrelArchive/ArchiveReader.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Reader.h"
#include "VantrelEXT4/UnpackError.h"
#include "VantrelEXT4/Xattrs.h"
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
  // The message of what unpacking the entries throws.
  std::string failure(const std::vector<LayerEntry>& entries, Filter filter = Filter::none) {
    const fs::path file = layer(entries, filter);
    try {
      formatter->unpack(file, Format::paxRestricted, filter);
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  // The closed image exported by the reader, member headers by path.
  std::map<std::string, VantrelArchive::WriteEntry> exported() const {
    const fs::path archive = directory / "export.tar";
    EXT4Reader(image().string()).exportArchive(archive.string());
    VantrelArchive::ArchiveReader reader(Format::paxRestricted, Filter::none, archive);
    auto members = reader.makeIterator();
    std::map<std::string, VantrelArchive::WriteEntry> entries;
    while (auto member = members.next()) entries.emplace(*member->entry.path(), std::move(member->entry));
    return entries;
  }
  std::string readBack(const std::string& path) const {
    const auto bytes = EXT4Reader(image().string()).readFile(path);
    return std::string(bytes.begin(), bytes.end());
  }

  testsupport::TemporaryDirectory directory;
  std::unique_ptr<Formatter> formatter;
  int layers = 0;
};

TEST_F(LayerUnpack, EntryPathsAreTakenFromTheImageRoot) {
  unpack({LayerEntry::directory("./", 0700), LayerEntry::directory("./bin/"),
          LayerEntry::file("./bin/sh", "sh"), LayerEntry::file("etc/passwd", "root"),
          LayerEntry::directory("/etc//group/"),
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

TEST_F(LayerUnpack, WhiteoutsHideWhatLowerLayersLeft) {
  unpack({LayerEntry::file("etc/motd", "hello"), LayerEntry::file("etc/dir/a"),
          LayerEntry::file("etc/dir/b/c"), LayerEntry::directory("var", 0750), LayerEntry::file("var/old"),
          LayerEntry::file("keep", "kept")});
  unpack({LayerEntry::whiteout("etc", "motd"), LayerEntry::whiteout("etc", "dir"),
          LayerEntry::whiteout("", "missing"), LayerEntry::file("var/before"), LayerEntry::opaque("var"),
          LayerEntry::file("var/after"), LayerEntry::opaque("nothere")});
  EXPECT_EQ(names("/etc"), std::vector<std::string>{});
  // The opaque marker hides the lower layer's "old", not this layer's "before".
  EXPECT_EQ(names("/var"), (std::vector<std::string>{"before", "after"}));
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
  const auto error = testsupport::thrownBy<Formatter::Error>([&] { unpack({LayerEntry::opaque("f")}); });
  EXPECT_EQ(error.kind(), Formatter::Error::Kind::notDirectory);
  EXPECT_EQ(error.description(), "layer entry f/.wh..wh..opq: /f is not a directory");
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

// One path nested 20,000 directories deep once overflowed the stack; paths
// deeper than the limit are refused at their entry, paths at it are made.
TEST_F(LayerUnpack, DeepPathsAreRefusedAtTheirEntry) {
  const auto nested = [](std::size_t depth) {
    std::string path;
    for (std::size_t i = 1; i < depth; ++i) path += "d/";
    return path + "f";
  };
  EXPECT_EQ(failure({LayerEntry::file("first", "1"), LayerEntry::file(nested(20000), "deep"),
                     LayerEntry::file("after")},
                    Filter::gzip),
            "/" + nested(20000) + " is nested deeper than 1024 directories");
  EXPECT_TRUE(exists("/first"));
  EXPECT_FALSE(exists("/d"));
  EXPECT_FALSE(exists("/after"));

  SetUp();
  EXPECT_EQ(failure({LayerEntry::file("f"), LayerEntry::hardLink(nested(1025), "f")}),
            "/" + nested(1025) + " is nested deeper than 1024 directories");

  SetUp();
  unpack({LayerEntry::file(nested(Formatter::maxPathDepth), "deepest")});
  closeAndCheck();
  EXPECT_EQ(readBack(nested(Formatter::maxPathDepth)), "deepest");
}

// A target fills one block at most, its closing zero included; e2fsck calls
// a longer one invalid.
TEST_F(LayerUnpack, SymbolicLinkTargetsOfABlockOrMoreAreRefused) {
  EXPECT_EQ(failure({LayerEntry::symlink("l4096", std::string(4096, 't'))}), "'/l4096' is an invalid link");
  SetUp();
  unpack({LayerEntry::symlink("l4095", std::string(4095, 't'))});
  closeAndCheck();
  EXPECT_EQ(exported().at("l4095").symlinkTarget(), std::string(4095, 't'));
}

// libarchive skips a header whose checksum is wrong and reads on from the
// next good one: the member would be missing from the image without a word.
TEST_F(LayerUnpack, ADamagedHeaderFailsTheUnpack) {
  const fs::path file = layer(
      {LayerEntry::file("first", "1"), LayerEntry::file("second", "2"), LayerEntry::file("third", "3")});
  std::string bytes = testsupport::readFile(file);
  std::size_t header = 0;
  while (bytes.compare(header, 7, std::string("second\0", 7)) != 0) header += 512;
  bytes.replace(header + 148, 8, "0000000");
  testsupport::writeFile(file, bytes);
  const auto error = testsupport::thrownBy<VantrelArchive::ArchiveError>(
      [&] { formatter->unpack(file, Format::paxRestricted, Filter::none); });
  EXPECT_EQ(error.kind(), VantrelArchive::ArchiveError::Kind::failedToExtractArchive);
  EXPECT_EQ(error.message(), "Damaged tar archive");
  EXPECT_FALSE(exists("/third"));
  EXPECT_THROW(Formatter::scanArchiveHeaders(Format::paxRestricted, Filter::none, file),
               VantrelArchive::ArchiveError);
}

// ".wh." alone would name the directory it stands in, ".wh.." too, and
// ".wh..." its parent.
TEST_F(LayerUnpack, WhiteoutsWithoutANameAreRefused) {
  for (const std::string marker : {"etc/.wh.", "etc/.wh..", "etc/.wh..."}) {
    SCOPED_TRACE(marker);
    SetUp();
    unpack({LayerEntry::file("etc/passwd", "root")});
    EXPECT_EQ(failure({LayerEntry::file(marker)}), "'" + marker + "' is an invalid name");
    EXPECT_TRUE(exists("/etc/passwd"));
  }
}

// A later layer's entry replaces an earlier one of another kind.
TEST_F(LayerUnpack, APathMayChangeItsKindBetweenLayers) {
  unpack({LayerEntry::file("g", "file"), LayerEntry::directory("y"), LayerEntry::file("y/inner", "in"),
          LayerEntry::symlink("s", "elsewhere"), LayerEntry::directory("t"), LayerEntry::file("t/x")});
  unpack({LayerEntry::directory("g"), LayerEntry::file("g/child", "child"),
          LayerEntry::file("y", "now a file"), LayerEntry::directory("s"),
          LayerEntry::symlink("t", "g/child")});
  EXPECT_EQ(names("/g"), std::vector<std::string>{"child"});
  EXPECT_FALSE(exists("/y/inner"));
  EXPECT_TRUE(inode("/s").isDirectory());
  EXPECT_TRUE(inode("/t").isSymbolicLink());
  EXPECT_EQ(inode("/").linksCount, 5);  // ".", "..": lost+found, g and s
  closeAndCheck();
  EXPECT_EQ(readBack("/g/child"), "child");
  EXPECT_EQ(readBack("/y"), "now a file");
  EXPECT_EQ(readBack("/t"), "child");
}

// The example of the OCI layer format: the opaque marker comes after the
// layer's own entries of the directory and hides only the base layer's.
TEST_F(LayerUnpack, OpaqueMarkersHideOnlyLowerLayers) {
  unpack({LayerEntry::directory("a"), LayerEntry::directory("a/b"), LayerEntry::directory("a/b/c"),
          LayerEntry::file("a/b/c/bar", "bar"), LayerEntry::file("a/other")});
  unpack({LayerEntry::directory("a"), LayerEntry::directory("a/b"), LayerEntry::directory("a/b/c"),
          LayerEntry::file("a/b/c/foo", "foo"), LayerEntry::opaque("a")});
  EXPECT_EQ(names("/a"), std::vector<std::string>{"b"});
  EXPECT_EQ(names("/a/b/c"), std::vector<std::string>{"foo"});
  // A named whiteout after the layer's own entry leaves that entry alone, and
  // hides what lower layers held below it.
  unpack({LayerEntry::file("a/b/c/new", "new"), LayerEntry::whiteout("a/b/c", "new"),
          LayerEntry::file("a/b/x"), LayerEntry::whiteout("a", "b")});
  EXPECT_EQ(names("/a/b"), (std::vector<std::string>{"c", "x"}));
  EXPECT_EQ(names("/a/b/c"), std::vector<std::string>{"new"});
  closeAndCheck();
  EXPECT_EQ(readBack("/a/b/c/new"), "new");
}

// ext4 keeps an ACL under its prefix's index with an empty name, in a form
// of its own; debugfs reads it back in the form archives carry.
TEST_F(LayerUnpack, PosixACLsAreStoredAsExt4StoresThem) {
  const auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(tag),         static_cast<std::uint8_t>(tag >> 8),
        static_cast<std::uint8_t>(permissions), 0,
        static_cast<std::uint8_t>(id),          static_cast<std::uint8_t>(id >> 8),
        static_cast<std::uint8_t>(id >> 16),    static_cast<std::uint8_t>(id >> 24)};
  };
  std::vector<std::uint8_t> acl{2, 0, 0, 0};
  for (const auto& part : {entry(0x01, 6, 0xFFFFFFFF), entry(0x02, 4, 1000), entry(0x04, 4, 0xFFFFFFFF),
                           entry(0x08, 6, 50), entry(0x10, 6, 0xFFFFFFFF), entry(0x20, 4, 0xFFFFFFFF)})
    acl.insert(acl.end(), part.begin(), part.end());
  LayerEntry file = LayerEntry::file("f", "data");
  file.xattrs = {{"system.posix_acl_access", acl}, {"user.other", {'o'}}};
  LayerEntry directory_ = LayerEntry::directory("d");
  directory_.xattrs = {{"system.posix_acl_default", acl}};
  unpack({file, directory_});
  closeAndCheck();

  // Stored: version 1, entries without an id in 4 bytes.
  const auto stored = FileXattrsState::read(inode("/f").inlineXattrs, 4, 4);
  const auto aclEntry =
      std::find_if(stored.begin(), stored.end(), [](const auto& a) { return a.index == 2; });
  ASSERT_NE(aclEntry, stored.end());
  EXPECT_EQ(aclEntry->name, "");
  EXPECT_EQ(aclEntry->value.size(), 4u + 4 * 4 + 2 * 8);
  EXPECT_EQ(aclEntry->value[0], 1);
  // debugfs turns what it finds back into the archive form, giving the
  // entries without an id 0 where the kernel gives -1.
  std::string hex;
  for (std::size_t i = 0; i < acl.size(); ++i) {
    const std::size_t entryOffset = (i - 4) % 8;
    const bool shortId =
        i >= 4 && entryOffset >= 4 && acl[i - entryOffset] != 0x02 && acl[i - entryOffset] != 0x08;
    const std::uint8_t byte = shortId ? 0 : acl[i];
    static const char digits[] = "0123456789abcdef";
    hex += {digits[byte >> 4], digits[byte & 15], ' '};
  }
  for (const auto& [path, name] :
       {std::pair{"/f", "system.posix_acl_access"}, {"/d", "system.posix_acl_default"}}) {
    const std::string shown = testsupport::runExpectingSuccess(
        {"debugfs", "-R", std::string("ea_get -x ") + path + " " + name, image().string()});
    EXPECT_NE(shown.find("(52) = " + hex), std::string::npos) << shown;
  }
  // The export gives the archive form back.
  const auto members = exported();
  EXPECT_EQ(members.at("f").xattrs(), file.xattrs);
  EXPECT_EQ(members.at("d/").xattrs(), directory_.xattrs);

  SetUp();
  LayerEntry damaged = LayerEntry::file("bad");
  damaged.xattrs = {{"system.posix_acl_access", {2, 0, 0, 0, 1}}};
  EXPECT_EQ(failure({damaged}), "layer entry bad: invalid extended attribute system.posix_acl_access");
}

// Whole blocks of zeros take no blocks of the image; reads give zeros there.
TEST_F(LayerUnpack, ZeroBlocksBecomeHoles) {
  const std::string zeros(MiB, '\0');
  const std::string middle = zeros.substr(0, 5000) + "data" + zeros.substr(0, 3000);
  const std::string holey = zeros + middle + zeros + std::string(100, '\0');
  const std::string tail = std::string(4096, 'x') + std::string(10, '\0');
  unpack({LayerEntry::file("holey", holey), LayerEntry::file("zeros", zeros), LayerEntry::file("tail", tail)},
         {});
  // Of "holey", only the block holding "data" remains; of "tail", its first.
  EXPECT_EQ(inode("/holey").blocksLow, 1u);
  EXPECT_EQ(inode("/zeros").blocksLow, 0u);
  EXPECT_EQ(inode("/tail").blocksLow, 1u);
  closeAndCheck();
  EXPECT_EQ(readBack("/holey"), holey);
  EXPECT_EQ(readBack("/zeros"), zeros);
  EXPECT_EQ(readBack("/tail"), tail);
  EXPECT_EQ(contents("/holey"), holey);
  const auto extents = ext4test::parseExtents(
      testsupport::runExpectingSuccess({"debugfs", "-R", "ex /holey", image().string()}));
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].logicalStart, MiB / 4096 + 1);

  // A 1 GiB file of zeros costs no blocks (it cost 1 GiB of them).
  SetUp();
  const fs::path sparse = directory / "sparse";
  testsupport::writeFile(sparse, "");
  fs::resize_file(sparse, 1ULL << 30);
  ext4test::FileStream stream(sparse);
  std::vector<std::uint8_t> buffer(128 * 1024);
  formatter->create("/sparse", std::nullopt, 0x81A4, FileTimestamps(), &stream, std::nullopt, std::nullopt,
                    std::nullopt, false, std::span(buffer));
  EXPECT_EQ(inode("/sparse").blocksLow, 0u);
  EXPECT_EQ(inode("/sparse").size(), 1ULL << 30);
  closeAndCheck();
  struct stat status {};
  ASSERT_EQ(::stat(image().c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 64 * MiB);
  EXPECT_EQ(EXT4Reader(image().string()).readFile("/sparse", (1ULL << 30) - 10),
            std::vector<std::uint8_t>(10, 0));
}

// Each hole splits the file's extents: past half of what an inode's tree
// holds, zeros are written, and the image stays valid.
TEST_F(LayerUnpack, HolesStopBeforeTheExtentTreeIsFull) {
  // 1 KiB blocks: a tree of 336 extents.
  formatter = std::make_unique<Formatter>(image().string(), 1024, 64 * MiB);
  std::string alternating;
  for (int i = 0; i < 1000; ++i) alternating += std::string(1024, i % 2 == 0 ? 'd' : '\0');
  unpack({LayerEntry::file("alternating", alternating)});
  const std::uint32_t capacity = 4 * (1024 / 12 - 1);
  EXPECT_GT(inode("/alternating").blocksLow, 500u + capacity / 2);
  EXPECT_LT(inode("/alternating").blocksLow, 1000u);
  closeAndCheck();
  EXPECT_EQ(readBack("/alternating"), alternating);
}

// A time of 0 is the epoch, as reproducible images set it, not year 1.
TEST_F(LayerUnpack, ZeroTimesRoundTripAsTheEpoch) {
  LayerEntry file = LayerEntry::file("f", "x");
  file.modificationTime = 0;
  LayerEntry directory_ = LayerEntry::directory("d");
  directory_.modificationTime = 0;
  unpack({file, directory_});
  closeAndCheck();
  const auto members = exported();
  EXPECT_EQ(members.at("f").modificationDate()->unixSeconds(), 0.0);
  EXPECT_EQ(members.at("d/").modificationDate()->unixSeconds(), 0.0);
  const fs::path archive = directory / "export.tar";
  const std::string listing = testsupport::runExpectingSuccess({"bsdtar", "-tvf", archive.string()});
  EXPECT_NE(listing.find("1970"), std::string::npos) << listing;
}

// Failures name the entry of the layer they concern, and come at that entry.
TEST_F(LayerUnpack, FailuresNameTheirEntry) {
  LayerEntry blankAttribute = LayerEntry::file("blank");
  blankAttribute.xattrs = {{"user.", {'v'}}};
  LayerEntry hugeAttribute = LayerEntry::file("huge");
  hugeAttribute.xattrs = {{"user.huge", std::vector<std::uint8_t>(5000, 'h')}};
  const std::string longName(256, 'n');
  struct Case {
    std::string name;
    LayerEntry entry;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"symlink without a target", LayerEntry::symlink("l", ""),
            "layer entry l: file type not supported"},
           {"blank attribute name", blankAttribute, "layer entry blank: invalid extended attribute "},
           {"attribute too big", hugeAttribute, "layer entry huge: cannot fit xattr for inode 12"},
           {"name too long", LayerEntry::file("d/" + longName, "data"),
            "layer entry d/" + longName + ": '" + longName + "' is an invalid name"},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(failure({c.entry, LayerEntry::file("after", std::string(MiB, 'a'))}), c.message);
    EXPECT_FALSE(exists("/after"));
  }
}
}  // namespace
