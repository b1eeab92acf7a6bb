// Opening images: the superblock checks, the tree of names with its hard
// links, block runs, group descriptors, and damaged or hostile images, which
// must end in errors rather than in reads past buffers or endless work.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ImageEditor.h"
#include "PeerTools.h"
#include "SourceFiles.h"
#include "Streams.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/Reader.h"

namespace {

namespace fs = std::filesystem;
using ext4test::MiB;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;
using testsupport::thrownBy;

std::vector<std::string> childNames(const FileTreeNode& node) {
  std::vector<std::string> names;
  for (const auto& [name, child] : node.childrenByName) names.push_back(name);
  return names;
}

class ReaderTest : public ::testing::Test {
 protected:
  fs::path image() const { return work / "image.ext4"; }
  void format(std::uint32_t blockSize, const std::function<void(Formatter&)>& build) {
    Formatter formatter(image().string(), blockSize, 16 * MiB);
    build(formatter);
    formatter.close();
  }
  // An inode number the formatter left unused: no name reaches it.
  static constexpr std::uint32_t spareInode = 30;
  // The image's last block, which the formatter leaves a hole of zeros.
  std::uint32_t lastBlock() {
    ext4test::ImageEditor editor(image());
    const std::uint32_t block = editor.superBlock().blocksCountLow - 1;
    const auto bytes = editor.bytes(std::uint64_t{block} * editor.blockSize(), editor.blockSize());
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; }));
    EXPECT_GT(editor.superBlock().inodesPerGroup, spareInode);
    return block;
  }

  testsupport::TemporaryDirectory work;
};

TEST_F(ReaderTest, OpenFailures) {
  EXPECT_EQ(thrownBy<Error>([&] { EXT4Reader reader((work / "missing").string()); }),
            Error::notFound((work / "missing").string()));

  testsupport::writeFile(work / "short", std::string(2047, 'x'));
  const auto shortError = thrownBy<Error>([&] { EXT4Reader reader((work / "short").string()); });
  EXPECT_EQ(shortError, Error::couldNotReadSuperBlock((work / "short").string(), 1024, 1024));
  EXPECT_EQ(shortError.description(),
            "could not read 1024 bytes of superblock from " + (work / "short").string() + " at offset 1024");

  testsupport::writeFile(work / "zeros", std::string(2048, '\0'));
  EXPECT_EQ(thrownBy<Error>([&] { EXT4Reader reader((work / "zeros").string()); }),
            Error::invalidSuperBlock());

  // A block size no ext4 image has: the reader would size its buffers from it.
  format(4096, [](Formatter&) {});
  ext4test::ImageEditor editor(image());
  auto superBlock = editor.superBlock();
  superBlock.logBlockSize = 31;
  editor.setSuperBlock(superBlock);
  EXPECT_EQ(thrownBy<Error>([&] { EXT4Reader reader(image().string()); }), Error::invalidSuperBlock());

  // No inodes per group: no inode can be found (nor divided by zero).
  superBlock.logBlockSize = 2;
  superBlock.inodesPerGroup = 0;
  editor.setSuperBlock(superBlock);
  EXPECT_EQ(thrownBy<Error>([&] { EXT4Reader reader(image().string()); }), Error::couldNotReadInode(2));
}

TEST_F(ReaderTest, FreshImagesHoldOnlyLostAndFound) {
  format(4096, [](Formatter&) {});
  const fs::path empty = work / "empty";
  fs::create_directory(empty);
  ext4test::mkfsFromTree(empty, work / "mkfs.ext4", {});
  for (const auto& path : {image(), work / "mkfs.ext4"}) {
    SCOPED_TRACE(path);
    EXT4Reader reader(path.string());
    const auto& root = *reader.tree().root;
    EXPECT_EQ(root.inode, 2u);
    EXPECT_EQ(root.name, ".");
    EXPECT_EQ(childNames(root), std::vector<std::string>{"lost+found"});
    EXPECT_EQ((*root.childrenByName.find("lost+found"))->inode, 11u);
    EXPECT_TRUE(reader.hardlinks().empty());
  }
}

// The walk expands the directories of one listing last-named first, so of
// a/x and b/y the name b/y is met first and becomes the tree's.
TEST_F(ReaderTest, TheNameMetFirstHoldsTheInode) {
  format(4096, [](Formatter& formatter) {
    ext4test::BytesStream data("shared");
    formatter.create("/a/x", std::nullopt, 0x81A4, FileTimestamps(), &data);
    formatter.link("/b/y", "/a/x");
  });
  EXT4Reader reader(image().string());
  const auto y = reader.tree().lookup("b/y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(reader.tree().lookup("a/x"), nullptr);
  EXPECT_EQ(reader.hardlinks(), (std::map<std::string, std::uint32_t>{{"a/x", y->inode}}));
  EXPECT_EQ(y->parent.lock(), reader.tree().lookup("b"));
}

TEST_F(ReaderTest, DirectoriesAreListedByName) {
  format(4096, [](Formatter& formatter) {
    for (const char* name : {"/d/c", "/d/a", "/d/b"}) formatter.create(name, std::nullopt, 0x81A4);
  });
  // The directory block holds them in the order they were made.
  const auto output = ext4test::debugfs(image(), {"ls -p /d"}).front();
  const auto onDisk = ext4test::parseListing(output);
  ASSERT_EQ(onDisk.size(), 3u) << output;
  EXPECT_EQ(onDisk[0].name, "c");

  EXT4Reader reader(image().string());
  const auto d = reader.tree().lookup("d");
  EXPECT_EQ(childNames(*d), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> listed;
  for (const auto& [name, inode] : reader.getDirTree(d->inode)) listed.push_back(name);
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "a", "b", "c"}));
}

TEST_F(ReaderTest, BlockRunsOfTheTreeNodes) {
  format(4096, [](Formatter& formatter) {
    formatter.create("/link", FilePath("short"), 0xA1FF);
    ext4test::BytesStream one(std::string(5000, 'o'));
    formatter.create("/one", std::nullopt, 0x81A4, FileTimestamps(), &one);
    ext4test::BytesStream three(std::string(3 * 4096, 't'));
    formatter.create("/three", std::nullopt, 0x81A4, FileTimestamps(), &three);
  });
  std::uint32_t start;
  {
    EXT4Reader reader(image().string());
    const auto link = reader.tree().lookup("link");
    EXPECT_FALSE(link->blocks.has_value());
    EXPECT_FALSE(link->additionalBlocks.has_value());
    const auto one = reader.tree().lookup("one");
    ASSERT_TRUE(one->blocks.has_value());
    EXPECT_EQ(one->blocks->count(), 2u);
    EXPECT_FALSE(one->additionalBlocks.has_value());
    const auto three = reader.tree().lookup("three");
    start = three->blocks->start;
    EXPECT_EQ(*three->blocks, (BlockRange{start, start + 3}));
    EXPECT_FALSE(three->additionalBlocks.has_value());
  }
  // The same three blocks as three extents.
  ext4test::ImageEditor editor(image());
  const std::uint32_t number = EXT4Reader(image().string()).tree().lookup("three")->inode;
  Inode inode = editor.inode(number);
  inode.block =
      ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, start}, {1, 1, 0, start + 1}, {2, 1, 0, start + 2}});
  editor.setInode(number, inode);
  EXT4Reader reader(image().string());
  const auto three = reader.tree().lookup("three");
  EXPECT_EQ(*three->blocks, (BlockRange{start, start + 1}));
  EXPECT_EQ(three->additionalBlocks,
            (std::vector<BlockRange>{{start + 1, start + 2}, {start + 2, start + 3}}));
  EXPECT_EQ(reader.getExtents(number),
            (std::vector<BlockRange>{{start, start + 1}, {start + 1, start + 2}, {start + 2, start + 3}}));
}

// Inode records and group descriptors are found where e2fsprogs puts them:
// 32- and 64-byte descriptors, first data block 0 (4 KiB) and 1 (1 KiB).
TEST_F(ReaderTest, GroupDescriptorsMatchDumpe2fs) {
  const fs::path empty = work / "empty";
  fs::create_directory(empty);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"mkfs 1 KiB",
       [&](const fs::path& path) {
         ext4test::mkfsFromTree(empty, path, {1024, true, 40 * MiB, {}});
       }},
      {"mkfs 4 KiB",
       [&](const fs::path& path) {
         ext4test::mkfsFromTree(empty, path, {4096, false, 300 * MiB, {}});
       }},
      {"formatter 4 KiB", [](const fs::path& path) { Formatter(path.string(), 4096, 512 * MiB).close(); }},
  };
  const re2::RE2 tableLine(R"(Inode table at (\d+)-)");
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = work / (name + ".ext4");
    make(path);
    const std::string dump = testsupport::runExpectingSuccess({"dumpe2fs", path.string()});
    std::vector<std::uint32_t> tables;
    re2::StringPiece rest(dump);
    for (std::uint32_t table = 0; re2::RE2::FindAndConsume(&rest, tableLine, &table);)
      tables.push_back(table);
    ASSERT_GE(tables.size(), 2u);
    EXT4Reader reader(path.string());
    for (std::uint32_t group = 0; group < tables.size(); ++group)
      EXPECT_EQ(reader.getGroupDescriptor(group).inodeTableLow, tables[group]) << "group " << group;
    // The first inode of the last group is read from that group's table.
    const std::uint32_t first =
        static_cast<std::uint32_t>(tables.size() - 1) * reader.superBlock().inodesPerGroup + 1;
    EXPECT_NO_THROW(reader.getInode(first));
  }
}

// Damaged extent trees of an inode no name reaches: the image opens, and the
// inode's runs fail with the damage's error.
TEST_F(ReaderTest, DamagedExtentTrees) {
  format(4096, [](Formatter& formatter) { formatter.create("/file", std::nullopt, 0x81A4); });
  const std::uint32_t zeroBlock = lastBlock();
  struct Case {
    std::string name;
    std::array<std::uint8_t, 60> root;
    Error error;
  };
  const std::vector<Case> cases{
      {"depth 2", ext4test::extentRoot<ExtentIndex>({{0, zeroBlock, 0, 0}}, 2),
       Error::deepExtentsUnimplemented()},
      {"five entries in the inode",
       ext4test::extentRoot<ExtentLeaf>({{0, 1, 0, 100}, {1, 1, 0, 101}, {2, 1, 0, 102}, {3, 1, 0, 103}}),
       Error::invalidExtents()},
      {"node without the magic", ext4test::extentRoot<ExtentIndex>({{0, zeroBlock, 0, 0}}, 1),
       Error::invalidExtents()},
      {"node past the image", ext4test::extentRoot<ExtentIndex>({{0, 1u << 30, 0, 0}}, 1),
       Error::couldNotReadBlock(1u << 30)},
      {"block above 2^32", ext4test::extentRoot<ExtentLeaf>({{0, 1, 1, 100}}), Error::invalidExtents()},
      {"run past 2^32", ext4test::extentRoot<ExtentLeaf>({{0, 2, 0, 0xFFFFFFFF}}), Error::invalidExtents()},
  };
  ext4test::ImageEditor editor(image());
  for (const auto& [name, root, error] : cases) {
    SCOPED_TRACE(name);
    Inode inode;
    inode.mode = 0x81A4;
    inode.block = root;
    if (name == "five entries in the inode") inode.block[2] = 5;  // the header's entry count
    editor.setInode(spareInode, inode);
    EXT4Reader reader(image().string());
    EXPECT_EQ(thrownBy<Error>([&] { reader.getExtents(spareInode); }), error);
    // The failure leaves the reader usable.
    EXPECT_EQ(reader.getExtents(reader.tree().lookup("lost+found")->inode).size(), 1u);
  }
  // Without the extent magic an inode has no runs (a short link's target, say).
  Inode plain;
  plain.mode = 0x81A4;
  plain.block.fill(0x41);
  editor.setInode(spareInode, plain);
  EXPECT_TRUE(EXT4Reader(image().string()).getExtents(spareInode).empty());
}

TEST_F(ReaderTest, AnEntryWithDeepExtentsFailsTheOpen) {
  format(4096, [](Formatter& formatter) { formatter.create("/file", std::nullopt, 0x81A4); });
  const std::uint32_t number = EXT4Reader(image().string()).tree().lookup("file")->inode;
  ext4test::ImageEditor editor(image());
  Inode inode = editor.inode(number);
  inode.block = ext4test::extentRoot<ExtentIndex>({{0, 100, 0, 0}}, 2);
  editor.setInode(number, inode);
  EXPECT_EQ(thrownBy<Error>([&] { EXT4Reader reader(image().string()); }), Error::deepExtentsUnimplemented());
}

// A directory that names itself and its parent under new names makes a
// cycle: those names become hard links and the walk ends.
TEST_F(ReaderTest, DirectoryCyclesEndAsHardLinks) {
  format(4096, [](Formatter& formatter) {
    formatter.create("/d/aa", std::nullopt, 0x81A4);
    formatter.create("/d/bb", std::nullopt, 0x81A4);
  });
  std::uint32_t d;
  std::uint32_t block;
  {
    EXT4Reader reader(image().string());
    d = reader.tree().lookup("d")->inode;
    block = reader.tree().lookup("d")->blocks->start;
  }
  // Point "aa" at d itself and "bb" at the root.
  ext4test::ImageEditor(image()).editDirectoryBlock(block, [&](DirectoryEntry& entry, std::string& name) {
    if (name == "aa") entry.inode = d;
    if (name == "bb") entry.inode = 2;
  });
  EXT4Reader reader(image().string());
  EXPECT_EQ(reader.hardlinks(), (std::map<std::string, std::uint32_t>{{"d/aa", d}, {"d/bb", 2}}));
  EXPECT_TRUE(reader.tree().lookup("d")->childrenByName.empty());
}

// Directories whose extents all name the same blocks would multiply the
// walk's reads and entries; the walk stops once they describe more blocks
// than the image holds.
TEST_F(ReaderTest, ExtentsThatRepeatBlocksStopTheWalk) {
  // The image grows to one group of 32768 blocks.
  constexpr int directoryCount = 30;
  format(4096, [](Formatter& formatter) {
    for (int i = 0; i < directoryCount; ++i) formatter.create("/d" + std::to_string(i), std::nullopt, 0x41ED);
  });
  ext4test::ImageEditor editor(image());
  ASSERT_EQ(editor.superBlock().blocksCountLow, 32768u);
  std::vector<std::uint32_t> directories;
  std::uint32_t sharedBlock;
  {
    EXT4Reader reader(image().string());
    for (int i = 0; i < directoryCount; ++i)
      directories.push_back(reader.tree().lookup("d" + std::to_string(i))->inode);
    sharedBlock = reader.tree().lookup("d0")->blocks->start;
  }
  // One leaf node of 340 one-block extents, all on d0's block; each
  // directory's root points at it four times: 30 × 4 × 340 runs in an image
  // of 32768 blocks.
  const std::uint32_t leafBlock = lastBlock();
  std::vector<std::uint8_t> node(4096);
  const ExtentHeader header{ExtentMagic, 340, 340, 0, 0};
  std::memcpy(node.data(), &header, sizeof header);
  for (std::uint32_t k = 0; k < 340; ++k) {
    const ExtentLeaf leaf{k, 1, 0, sharedBlock};
    std::memcpy(node.data() + 12 * (k + 1), &leaf, sizeof leaf);
  }
  editor.write(std::uint64_t{leafBlock} * 4096, node);
  for (const std::uint32_t number : directories) {
    Inode inode = editor.inode(number);
    inode.block = ext4test::extentRoot<ExtentIndex>(
        {{0, leafBlock, 0, 0}, {340, leafBlock, 0, 0}, {680, leafBlock, 0, 0}, {1020, leafBlock, 0, 0}}, 1);
    editor.setInode(number, inode);
  }
  EXPECT_EQ(thrownBy<Error>([&] { EXT4Reader reader(image().string()); }), Error::invalidExtents());
}

// Images with 128-byte inode records: what lies past a record belongs to the
// next inode, not to this one's attribute area.
TEST_F(ReaderTest, InodeRecordsOf128Bytes) {
  const fs::path source = work / "source";
  fs::create_directories(source / "d");
  for (int i = 0; i < 20; ++i)
    testsupport::writeFile(source / "d" / std::to_string(i), std::string(100 * i, 'x'));
  ext4test::mkfsFromTree(source, image(), {4096, false, 16 * MiB, {"-I", "128"}});
  EXT4Reader reader(image().string());
  ASSERT_EQ(reader.superBlock().inodeSize, 128);
  EXPECT_EQ(reader.readFile("/d/7"), std::vector<std::uint8_t>(700, 'x'));
  const Inode inode = reader.stat("/d/7").inode;
  EXPECT_EQ(inode.extraIsize, 0);
  EXPECT_EQ(inode.inlineXattrs, (std::array<std::uint8_t, 96>{}));
  reader.exportArchive((work / "export.tar").string());
  EXPECT_EQ(ext4test::bsdtarList(work / "export.tar").members.size(), 22u);
}

// Names no path can hold are left out: empty, or with "/" in them.
TEST_F(ReaderTest, UnusableNamesAreLeftOut) {
  format(4096, [](Formatter& formatter) {
    formatter.create("/d/ab", std::nullopt, 0x81A4);
    formatter.create("/d/cd", std::nullopt, 0x81A4);
    formatter.create("/d/ok", std::nullopt, 0x81A4);
  });
  const std::uint32_t block = EXT4Reader(image().string()).tree().lookup("d")->blocks->start;
  ext4test::ImageEditor(image()).editDirectoryBlock(block, [](DirectoryEntry& entry, std::string& name) {
    if (name == "ab") name = "./";
    if (name == "cd") {
      entry.nameLength = 0;
      name.clear();
    }
  });
  EXT4Reader reader(image().string());
  EXPECT_EQ(childNames(*reader.tree().lookup("d")), std::vector<std::string>{"ok"});
  EXPECT_EQ(reader.listDirectory("/d"), std::vector<std::string>{"ok"});
}

}  // namespace
