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

// True when the bytes are all zero.
bool isZero(const std::uint8_t* bytes, std::size_t length) {
  return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

std::uint64_t extentsFor(std::uint64_t blocks) {
  return (blocks + MaxBlocksPerExtent - 1) / MaxBlocksPerExtent;
}

}  // namespace

// Whole blocks of zeros become holes, as mkfs.ext4 -d makes them: a sparse
// file costs no blocks for its zeros, and reads give zeros there. Each hole
// splits the file's extents, so holes are made only while the extents so far
// fill at most half of what an inode's tree holds; past that the zeros are
// written, which keeps room for the rest of the largest file.
Formatter::FileData Formatter::streamFileData(VantrelArchive::ReadableStream* stream,
                                              std::optional<std::span<std::uint8_t>> fileBuffer) {
  FileData file;
  if (!stream) return file;
  std::vector<std::uint8_t> ownBuffer;
  std::span<std::uint8_t> buffer;
  if (fileBuffer && !fileBuffer->empty()) {
    buffer = *fileBuffer;
  } else {
    ownBuffer.resize(blockSize());
    buffer = ownBuffer;
  }
  const std::size_t size = blockSize();
  const std::uint64_t holeBudget = extentCapacity() / 2;
  std::uint64_t extents = 0;
  std::uint32_t logical = 0;
  const auto holesAllowed = [&] { return extents < holeBudget; };
  // Writes `count` blocks (the last may be short) as the file's blocks from `first` on.
  const auto writeRun = [&](std::uint32_t first, std::span<const std::uint8_t> bytes, std::uint32_t count) {
    auto& runs = file.runs;
    if (!runs.empty() && runs.back().logical + runs.back().count == first) {
      extents -= extentsFor(runs.back().count);
      runs.back().count += count;
    } else {
      runs.push_back(DataRun{first, currentBlock(), count});
    }
    extents += extentsFor(runs.back().count);
    image_.write(bytes);
  };
  // Places whole blocks, each data run with one write.
  const auto placeBlocks = [&](const std::uint8_t* bytes, std::size_t count) {
    std::size_t runStart = 0;
    bool inRun = false;
    for (std::size_t k = 0; k <= count; ++k) {
      const bool data = k < count && !(holesAllowed() && isZero(bytes + k * size, size));
      if (data && !inRun) {
        runStart = k;
        inRun = true;
      } else if (!data && inRun) {
        writeRun(logical + static_cast<std::uint32_t>(runStart),
                 std::span(bytes + runStart * size, (k - runStart) * size),
                 static_cast<std::uint32_t>(k - runStart));
        inRun = false;
      }
    }
    logical += static_cast<std::uint32_t>(count);
  };

  // The start of a block the last read ended in.
  std::vector<std::uint8_t> partial;
  partial.reserve(size);
  for (;;) {
    const ssize_t count = stream->read(buffer.data(), buffer.size());
    if (count <= 0) break;
    if (static_cast<std::size_t>(count) > buffer.size())
      throw std::logic_error("stream read past its buffer");
    file.size += static_cast<std::uint64_t>(count);
    checkFileSize(file.size);
    std::span<const std::uint8_t> chunk = buffer.first(static_cast<std::size_t>(count));
    if (!partial.empty()) {
      const std::size_t taken = std::min(size - partial.size(), chunk.size());
      partial.insert(partial.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(taken));
      chunk = chunk.subspan(taken);
      if (partial.size() < size) continue;
      placeBlocks(partial.data(), 1);
      partial.clear();
    }
    const std::size_t whole = chunk.size() / size;
    placeBlocks(chunk.data(), whole);
    partial.assign(chunk.begin() + static_cast<std::ptrdiff_t>(whole * size), chunk.end());
  }
  // The last block, shorter than a whole one; what follows it in the block reads as zero.
  if (!partial.empty() && !(holesAllowed() && isZero(partial.data(), partial.size())))
    writeRun(logical, partial, 1);
  return file;
}

Inode Formatter::writeExtents(Inode inode, BlockRange blocks) {
  if (blocks.end < blocks.start) throw std::invalid_argument("block range ends before it starts");
  return writeExtentTree(inode, {DataRun{0, blocks.start, blocks.count()}}).inode;
}

Formatter::ExtentTree Formatter::writeExtentTree(Inode inode, const std::vector<DataRun>& runs) {
  alignToBlock();
  std::vector<ExtentLeaf> leaves;
  std::uint64_t dataBlocks = 0;
  for (const DataRun& run : runs) {
    dataBlocks += run.count;
    for (std::uint64_t done = 0; done < run.count; done += MaxBlocksPerExtent) {
      leaves.push_back(ExtentLeaf{
          checked::sumAsUInt32(static_cast<std::int64_t>(done), run.logical),
          static_cast<std::uint16_t>(std::min<std::uint64_t>(run.count - done, MaxBlocksPerExtent)), 0,
          checked::sumAsUInt32(static_cast<std::int64_t>(done), run.physical)});
    }
  }
  if (leaves.empty()) return {inode, std::nullopt};
  const std::uint64_t extentCount = leaves.size();

  inode.block.fill(0);
  std::optional<BlockRange> leafBlocks;
  if (extentCount <= 4) {
    putRecord(inode.block, 0, ExtentHeader{ExtentMagic, static_cast<std::uint16_t>(extentCount), 4, 0, 0});
    for (std::uint64_t k = 0; k < extentCount; ++k) putRecord(inode.block, 12 * (k + 1), leaves[k]);
  } else {
    const std::uint64_t perLeafBlock = blockSize() / 12 - 1;
    if (extentCount > extentCapacity()) throw Error::fileTooBig(checked::product(dataBlocks, blockSize()));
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
      for (std::uint64_t k = first; k < first + count; ++k) append(leaves[k]);
      // No metadata checksums are enabled; the tail carries the last extent's logical start.
      append(ExtentTail{leaves[first + count - 1].block});
      image_.write(node);
      putRecord(inode.block, 12 * (i + 1), ExtentIndex{leaves[first].block, leafBlock, 0, 0});
    }
  }
  inode.flags |= InodeFlagExtents;
  inode.blocksLow = checked::sum(
      inode.blocksLow, static_cast<std::int64_t>(dataBlocks + (leafBlocks ? leafBlocks->count() : 0)));
  return {inode, leafBlocks};
}

}  // namespace VantrelEXT4::EXT4
