// Extent trees for block ranges, written without any file data behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/LittleEndian.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelEXT4;
using namespace VantrelEXT4::EXT4;

// Reads one 12-byte entry from the tree root in the inode. The header takes the first 12 bytes, so
// entry 0 starts at byte 12 and entry 3 at byte 48; the 60-byte area ends there, and an index
// above 3 is out of range.
template <class Entry>
Entry entryOf(const Inode& inode, std::size_t index) {
  return loadLittleEndian<Entry>(std::span<const std::uint8_t>(inode.block).subspan(12 * (index + 1)));
}

// Opens the image separately from the formatter, so callers close the formatter first to have its
// output in the file. A short read leaves zeros in the rest of the buffer.
std::vector<std::uint8_t> readBlock(const fs::path& image, std::uint64_t block, std::uint32_t blockSize) {
  std::ifstream file(image, std::ios::binary);
  std::vector<std::uint8_t> bytes(blockSize);
  file.seekg(static_cast<std::streamoff>(block * blockSize));
  file.read(reinterpret_cast<char*>(bytes.data()), blockSize);
  return bytes;
}

class ExtentTest : public ::testing::Test {
 protected:
  fs::path image() const { return directory / "image.ext4"; }
  testsupport::TemporaryDirectory directory;
};

// The inode starts with a block count and a flag of its own, so that any change to either would
// show.
TEST_F(ExtentTest, EmptyRangeLeavesTheInodeAlone) {
  Formatter formatter(image().string(), 4096, 1 << 20);
  Inode inode;
  inode.blocksLow = 3;
  inode.flags = InodeFlagHugeFile;
  const Inode result = formatter.writeExtents(inode, BlockRange{100, 100});
  EXPECT_EQ(result.flags, InodeFlagHugeFile);
  EXPECT_EQ(result.blocksLow, 3u);
  EXPECT_EQ(result.block, (std::array<std::uint8_t, 60>{}));
}

// One extent covers at most 32768 blocks, so 4 * 32768 blocks fill the four root entries exactly.
// Entry 3 starts at file block 98304 and disk block 1000 + 98304 = 99304.
TEST_F(ExtentTest, UpToFourExtentsLiveInTheInode) {
  Formatter formatter(image().string(), 4096, 1 << 20);
  const std::uint64_t before = formatter.pos();
  const Inode inode = formatter.writeExtents(Inode(), BlockRange{1000, 1000 + 4 * 32768});
  EXPECT_EQ(formatter.pos(), before) << "nothing is written for a tree of depth 0";
  const auto header = loadLittleEndian<ExtentHeader>(inode.block);
  EXPECT_EQ(header.magic, ExtentMagic);
  EXPECT_EQ(header.entries, 4);
  EXPECT_EQ(header.max, 4);
  EXPECT_EQ(header.depth, 0);
  for (std::uint32_t k = 0; k < 4; ++k) {
    const auto leaf = entryOf<ExtentLeaf>(inode, k);
    EXPECT_EQ(leaf.block, 32768 * k);
    EXPECT_EQ(leaf.length, 32768);
    EXPECT_EQ(leaf.startLow, 1000 + 32768 * k);
  }
  EXPECT_EQ(inode.flags, InodeFlagExtents);
  EXPECT_EQ(inode.blocksLow, 4u * 32768);
}

// One block more than four extents hold, 131073 in all, moves the extents to a leaf block and
// leaves a single index entry in the inode.
TEST_F(ExtentTest, FiveExtentsNeedALeafBlockAtThePosition) {
  Formatter formatter(image().string(), 4096, 1 << 20);
  const std::uint32_t leafBlock = formatter.currentBlock();
  const Inode inode = formatter.writeExtents(Inode(), BlockRange{1000, 1000 + 4 * 32768 + 1});
  EXPECT_EQ(formatter.currentBlock(), leafBlock);
  // A header of 12 bytes, five entries of 12 and a tail of 4 make 76. The position stays inside
  // the leaf block, so the current block has not moved on.
  EXPECT_EQ(formatter.pos(), std::uint64_t{leafBlock} * 4096 + 76);
  const auto root = loadLittleEndian<ExtentHeader>(inode.block);
  EXPECT_EQ(root.entries, 1);
  EXPECT_EQ(root.depth, 1);
  const auto index = entryOf<ExtentIndex>(inode, 0);
  EXPECT_EQ(index.block, 0u);
  EXPECT_EQ(index.leafLow, leafBlock);
  // The count includes the leaf block as well as the 131073 data blocks.
  EXPECT_EQ(inode.blocksLow, 4u * 32768 + 1 + 1);
  formatter.close();

  const auto node = readBlock(image(), leafBlock, 4096);
  const auto header = loadLittleEndian<ExtentHeader>(node);
  EXPECT_EQ(header.entries, 5);
  // 340 entries and the header take 12 + 340 * 12 = 4092 bytes, which leaves just the 4 bytes of
  // the tail.
  EXPECT_EQ(header.max, 340);
  const auto fifth = loadLittleEndian<ExtentLeaf>(std::span<const std::uint8_t>(node).subspan(12 + 4 * 12));
  EXPECT_EQ(fifth.block, 131072u);
  EXPECT_EQ(fifth.length, 1);
  EXPECT_EQ(fifth.startLow, 1000u + 131072);
  // The tail directly follows the entries in use, at 12 + 5 * 12 = 72, rather than sitting at the
  // end of the block.
  EXPECT_EQ(loadLittleEndian<ExtentTail>(std::span<const std::uint8_t>(node).subspan(72)).checksum, 131072u);
}

TEST_F(ExtentTest, MostExtentsATreeHolds) {
  // 1 KiB blocks: 84 extents per leaf block, four leaf blocks.
  Formatter formatter(image().string(), 1024, 1 << 20);
  // 84 entries fit because 12 + 84 * 12 = 1020 leaves 4 bytes for the tail. The inode has room for
  // four index entries, so the limit is 4 * 84 = 336 extents.
  const std::uint32_t most = 4 * 84 * 32768;
  const Inode full = formatter.writeExtents(Inode(), BlockRange{100, 100 + most});
  EXPECT_EQ(loadLittleEndian<ExtentHeader>(full.block).entries, 4);
  EXPECT_EQ(full.blocksLow, most + 4);
  try {
    // One more block would need a fifth leaf. The error carries the size in bytes, 1024 * 11010049
    // = 11274290176, not the number of blocks.
    formatter.writeExtents(Inode(), BlockRange{100, 100 + most + 1});
    FAIL() << "expected fileTooBig";
  } catch (const Formatter::Error& error) {
    EXPECT_EQ(error.kind(), Formatter::Error::Kind::fileTooBig);
    EXPECT_EQ(error.number(), 1024ULL * (most + 1));
    EXPECT_EQ(error.description(), std::to_string(1024ULL * (most + 1)) + " exceeds max file size (128 GiB)");
  }
}

TEST_F(ExtentTest, LargestFileOfFourKibibyteBlocks) {
  // 128 GiB: 1024 extents in four leaf blocks of 340, 340, 340 and 4.
  Formatter formatter(image().string(), 4096, 1 << 20);
  // Leaf blocks are laid out one after another from here, so the fourth is first + 3. Three full
  // leaves cover 3 * 340 = 1020 extents, and the last one holds the remaining 4.
  const std::uint32_t first = formatter.currentBlock();
  const Inode inode = formatter.writeExtents(Inode(), BlockRange{100, 100 + 33554432});
  EXPECT_EQ(loadLittleEndian<ExtentHeader>(inode.block).entries, 4);
  EXPECT_EQ(entryOf<ExtentIndex>(inode, 3).block, 3u * 340 * 32768);
  EXPECT_EQ(entryOf<ExtentIndex>(inode, 3).leafLow, first + 3);
  formatter.close();
  EXPECT_EQ(loadLittleEndian<ExtentHeader>(readBlock(image(), first + 3, 4096)).entries, 4);
}

}  // namespace
