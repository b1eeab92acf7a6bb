/*
 * Sizes and writes the filesystem's journal, then describes it in an inode. writeJournal picks the
 * block count, writes the journal's superblock at the next block boundary, asks for zeros in the
 * remaining blocks and records the whole run as the extents of inode 8. journalInodeBlockBackup
 * copies from that record, so it has to run after writeJournal.
 */
#include <algorithm>
#include <cstring>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/Formatter.h"

namespace VantrelEXT4::EXT4 {

namespace {

// JBD2's smallest journal.
constexpr std::uint64_t minimumJournalBlocks = 1024;
constexpr std::uint32_t journalMagic = 0xC03B3998;
constexpr std::uint32_t superblockV2 = 4;

}  // namespace

std::uint32_t Formatter::calculateJournalSize(std::optional<std::uint64_t> requestedSize,
                                              std::uint32_t usableBlocks) const {
  // A requested size is rounded down to whole blocks; with 4096-byte blocks, 4 MiB is the least
  // accepted.
  if (requestedSize) {
    const std::uint64_t blocks = *requestedSize / blockSize();
    if (blocks < minimumJournalBlocks) throw Error::journalTooSmall(*requestedSize);
    if (blocks > UINT32_MAX) throw Error::cannotResizeFS(*requestedSize);
    return static_cast<std::uint32_t>(blocks);
  }
  const std::uint64_t total = checked::product(std::uint64_t{usableBlocks}, blockSize());
  const std::uint64_t cap = total > (128ULL << 30) ? 1ULL << 30 : 128ULL << 20;
  // One 64th of the filesystem, held between the minimum and the cap. With 4096-byte blocks, 1 GiB
  // gives 16 MiB, or 4096 blocks; 10 GiB would give 160 MiB and is cut to 128 MiB. Above 128 GiB
  // the share exceeds 2 GiB, so the result is 1 GiB.
  const std::uint64_t bytes =
      std::min(cap, std::max(total / 64, std::uint64_t{blockSize()} * minimumJournalBlocks));
  return static_cast<std::uint32_t>(bytes / blockSize());
}

std::uint64_t Formatter::writeJournal(const std::array<std::uint8_t, 16>& filesystemUUID) {
  const auto usableBlocks = static_cast<std::uint32_t>((size_ + blockSize() - 1) / blockSize());
  const std::uint32_t journalBlocks = calculateJournalSize(journalConfig_->size, usableBlocks);
  alignToBlock();
  // Taken before the superblock is written, since that write moves the image position.
  const std::uint32_t start = currentBlock();
  writeJournalSuperblock(journalBlocks, filesystemUUID);
  if (journalBlocks > 1) image_.writeZeros(checked::product(std::uint64_t{journalBlocks - 1}, blockSize()));
  setupJournalInode(start, journalBlocks);
  return checked::product(std::uint64_t{journalBlocks}, blockSize());
}

void Formatter::writeJournalSuperblock(std::uint32_t journalBlocks,
                                       const std::array<std::uint8_t, 16>& filesystemUUID) {
  std::vector<std::uint8_t> block(blockSize(), 0);
  // JBD2 stores its fields big-endian, unlike the rest of ext4, so the bytes are placed one by
  // one, highest first: 1024 becomes 00 00 04 00.
  const auto writeU32BigEndian = [&block](std::uint32_t value, std::size_t offset) {
    for (std::size_t i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  // A quarter of the journal, at most 32768 blocks: 1024 blocks give 256, and at 0x20000 both
  // branches agree.
  const std::uint32_t maxTransaction = journalBlocks < 0x20000 ? journalBlocks / 4 : 32768;
  writeU32BigEndian(journalMagic, 0x00);
  writeU32BigEndian(superblockV2, 0x04);
  writeU32BigEndian(1, 0x08);  // header sequence
  writeU32BigEndian(blockSize(), 0x0C);
  writeU32BigEndian(journalBlocks, 0x10);
  writeU32BigEndian(1, 0x14);  // first log block
  writeU32BigEndian(1, 0x18);  // first expected commit sequence
  // 0x1C: the log starts nowhere, the journal is empty and clean.
  std::copy(filesystemUUID.begin(), filesystemUUID.end(), block.begin() + 0x30);
  writeU32BigEndian(1, 0x40);  // filesystems sharing the journal
  writeU32BigEndian(maxTransaction, 0x48);
  writeU32BigEndian(maxTransaction, 0x4C);
  std::copy(filesystemUUID.begin(), filesystemUUID.end(), block.begin() + 0x100);
  image_.write(block);
}

void Formatter::setupJournalInode(std::uint32_t startBlock, std::uint32_t blockCount) {
  const std::uint64_t now = fs(Date::now());
  Inode inode;
  inode.mode = Inode::Mode(FileModeFlag::IFREG, 0600);
  inode.setSize(checked::product(std::uint64_t{blockCount}, blockSize()));
  inode.atime = inode.ctime = inode.mtime = inode.crtime = lo(now);
  inode.atimeExtra = inode.ctimeExtra = inode.mtimeExtra = inode.crtimeExtra = hi(now);
  inode.linksCount = 1;
  inode.flags = InodeFlagExtents | InodeFlagHugeFile;
  inode.extraIsize = 32;
  // Inode 8 is ext4's reserved journal inode. The range's end is exclusive: 1024 blocks from block
  // 1000 end at 2024.
  record(8) = writeExtents(inode, BlockRange{startBlock, checked::sum(startBlock, std::int64_t{blockCount})});
}

std::array<std::uint32_t, 17> Formatter::journalInodeBlockBackup() {
  const Inode& inode = record(8);
  std::array<std::uint32_t, 17> words{};
  std::memcpy(words.data(), inode.block.data(), inode.block.size());
  // The inode's 60-byte block area fills words 0 to 14; the size follows, high half first.
  words[15] = inode.sizeHigh;
  words[16] = inode.sizeLow;
  return words;
}

}  // namespace VantrelEXT4::EXT4
