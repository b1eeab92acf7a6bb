#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/LittleEndian.h"

namespace VantrelEXT4::EXT4 {

namespace {

template <class Record>
void putRecord(std::array<std::uint8_t, 60>& block, std::size_t offset, const Record& value) {
  withUnsafeLittleEndianBytes(value, [&](std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
  });
}

// Extent k of a range starting at `start` and `blockCount` blocks long.
ExtentLeaf extentOf(std::uint32_t start, std::uint64_t blockCount, std::uint64_t k) {
  const std::uint64_t first = k * MaxBlocksPerExtent;
  return ExtentLeaf{
      static_cast<std::uint32_t>(first),
      static_cast<std::uint16_t>(std::min<std::uint64_t>(blockCount - first, MaxBlocksPerExtent)), 0,
      checked::sumAsUInt32(static_cast<std::int64_t>(first), start)};
}

}  // namespace

std::uint64_t Formatter::streamFileData(VantrelArchive::ReadableStream* stream,
                                        std::optional<std::span<std::uint8_t>> fileBuffer) {
  if (!stream) return 0;
  std::vector<std::uint8_t> ownBuffer;
  std::span<std::uint8_t> buffer;
  if (fileBuffer && !fileBuffer->empty()) {
    buffer = *fileBuffer;
  } else {
    ownBuffer.resize(blockSize());
    buffer = ownBuffer;
  }
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = stream->read(buffer.data(), buffer.size());
    if (count <= 0) break;
    if (static_cast<std::size_t>(count) > buffer.size())
      throw std::logic_error("stream read past its buffer");
    total += static_cast<std::uint64_t>(count);
    checkFileSize(total);
    image_.write(buffer.first(static_cast<std::size_t>(count)));
  }
  return total;
}

Inode Formatter::writeExtents(Inode inode, BlockRange blocks) {
  return writeExtentTree(inode, blocks).inode;
}

Formatter::ExtentTree Formatter::writeExtentTree(Inode inode, BlockRange blocks) {
  alignToBlock();
  if (blocks.end < blocks.start) throw std::invalid_argument("block range ends before it starts");
  const std::uint64_t blockCount = blocks.end - blocks.start;
  if (blockCount == 0) return {inode, std::nullopt};
  const std::uint64_t extentCount = (blockCount + MaxBlocksPerExtent - 1) / MaxBlocksPerExtent;

  inode.block.fill(0);
  std::optional<BlockRange> leafBlocks;
  if (extentCount <= 4) {
    putRecord(inode.block, 0, ExtentHeader{ExtentMagic, static_cast<std::uint16_t>(extentCount), 4, 0, 0});
    for (std::uint64_t k = 0; k < extentCount; ++k)
      putRecord(inode.block, 12 * (k + 1), extentOf(blocks.start, blockCount, k));
  } else {
    const std::uint64_t perLeafBlock = blockSize() / 12 - 1;
    if (extentCount > 4 * perLeafBlock) throw Error::fileTooBig(checked::product(blockCount, blockSize()));
    const std::uint64_t leafCount = (extentCount + perLeafBlock - 1) / perLeafBlock;
    putRecord(inode.block, 0, ExtentHeader{ExtentMagic, static_cast<std::uint16_t>(leafCount), 4, 1, 0});
    for (std::uint64_t i = 0; i < leafCount; ++i) {
      alignToBlock();
      const std::uint32_t leafBlock = currentBlock();
      if (!leafBlocks) leafBlocks = BlockRange{leafBlock, leafBlock};
      leafBlocks->end = leafBlock + 1;
      const std::uint64_t first = i * perLeafBlock;
      const std::uint64_t count = std::min(extentCount - first, perLeafBlock);
      std::vector<std::uint8_t> node;
      node.reserve(12 * (count + 1) + 4);
      const auto append = [&node](const auto& value) {
        withUnsafeLittleEndianBytes(value, [&](std::span<const std::uint8_t> bytes) {
          node.insert(node.end(), bytes.begin(), bytes.end());
        });
      };
      append(ExtentHeader{ExtentMagic, static_cast<std::uint16_t>(count),
                          static_cast<std::uint16_t>(perLeafBlock), 0, 0});
      ExtentLeaf last;
      for (std::uint64_t k = first; k < first + count; ++k) {
        last = extentOf(blocks.start, blockCount, k);
        append(last);
      }
      // No metadata checksums are enabled; the tail carries the last extent's logical start.
      append(ExtentTail{last.block});
      image_.write(node);
      putRecord(inode.block, 12 * (i + 1),
                ExtentIndex{static_cast<std::uint32_t>(first * MaxBlocksPerExtent), leafBlock, 0, 0});
    }
  }
  inode.flags |= InodeFlagExtents;
  inode.blocksLow = checked::sum(
      inode.blocksLow, static_cast<std::int64_t>(blockCount + (leafBlocks ? leafBlocks->count() : 0)));
  return {inode, leafBlocks};
}

}  // namespace VantrelEXT4::EXT4
