/*
 * Turns the tree and inode records held in memory into the image's metadata. close() first writes
 * forward from the end of the file data: directories, journal, inode tables, then bitmaps. The
 * group layout is chosen from the position reached after the journal, so neither the directories
 * nor the journal may move behind that step. With the sizes known, it goes back to the front for
 * the descriptors and, last, the superblock, whose totals are summed while the groups are written.
 */
#include <uuid/uuid.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/LittleEndian.h"

namespace VantrelEXT4::EXT4 {

namespace {

constexpr std::uint32_t inodeSize = 256;
constexpr std::uint32_t firstNonReservedInode = 11;
constexpr std::uint32_t lostAndFoundInode = 11;
constexpr std::uint32_t journalInode = 8;

// Feature bits (SuperBlock).
constexpr std::uint32_t compatHasJournal = 0x4;
constexpr std::uint32_t compatExtendedAttributes = 0x8;
constexpr std::uint32_t compatSparseSuper2 = 0x200;
constexpr std::uint32_t incompatFileType = 0x2;
constexpr std::uint32_t incompatExtents = 0x40;
constexpr std::uint32_t incompatFlexibleGroups = 0x200;
constexpr std::uint32_t roCompatLargeFile = 0x2;
constexpr std::uint32_t roCompatHugeFile = 0x8;
constexpr std::uint32_t roCompatExtraInodeSize = 0x40;

std::uint32_t defaultMountOptions(const std::optional<JournalConfig>& journal) {
  if (!journal || !journal->defaultMode) return 0;
  switch (*journal->defaultMode) {
    case JournalConfig::JournalMode::writeback:
      return 0x60;
    case JournalConfig::JournalMode::ordered:
      return 0x40;
    case JournalConfig::JournalMode::journal:
      return 0x20;
  }
  return 0;
}

// A group's bitmap: bit b of byte b / 8, least significant bit first.
struct Bitmap {
  std::vector<std::uint8_t> bytes;

  explicit Bitmap(std::uint32_t size) : bytes(size, 0) {}
  bool test(std::uint64_t bit) const { return (bytes[bit / 8] >> (bit % 8)) & 1; }
  void set(std::uint64_t bit) { bytes[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8)); }
  void clear(std::uint64_t bit) { bytes[bit / 8] &= static_cast<std::uint8_t>(~(1 << (bit % 8))); }
  // Sets bits 0 to count - 1.
  void setFirst(std::uint64_t count) {
    // Whole bytes first, then the rest bit by bit: for 19, bytes 0 and 1 are filled and bits 16 to
    // 18 are set singly.
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count / 8), 0xFF);
    for (std::uint64_t bit = count / 8 * 8; bit < count; ++bit) set(bit);
  }
  // The bits past the group's inodes are set, as if those inodes were in use.
  void padFrom(std::uint32_t inodesPerGroup) {
    // Relies on a multiple of 8, which the layout gives since it uses multiples of the block size.
    std::fill(bytes.begin() + inodesPerGroup / 8, bytes.end(), 0xFF);
  }
};

}  // namespace

void Formatter::close() {
  // Directories, breadth first, right after the file data.
  std::deque<std::pair<Ptr<FileTreeNode>, Ptr<FileTreeNode>>> queue{{nullptr, tree_.root}};
  while (!queue.empty()) {
    const auto [parent, node] = queue.front();
    queue.pop_front();
    commit(parent, node);
    if (node->link) continue;
    for (const auto& [name, child] : node->childrenByName) queue.emplace_back(node, child);
  }

  std::array<std::uint8_t, 16> uuid{};
  // Made here because the journal is handed the same UUID that the superblock gets at the end.
  uuid_generate_random(uuid.data());
  const std::uint64_t journalBytes = journalConfig_ ? writeJournal(uuid) : 0;

  const std::uint64_t B = blockSize();
  const std::uint64_t P = blocksPerGroup();
  const std::uint64_t F0 = firstDataBlock();
  const GroupLayout layout =
      optimizeBlockGroupLayout(currentBlock(), static_cast<std::uint32_t>(inodes_.size()));
  const std::uint64_t G = layout.blockGroups;
  const std::uint64_t I = layout.inodesPerGroup;
  const std::uint64_t T = I * inodeSize / B;
  const std::uint64_t inodeTableStart = commitInodeTable(layout.blockGroups, layout.inodesPerGroup);
  alignToBlock();
  const std::uint64_t firstBitmap = currentBlock();
  const std::uint64_t usedEnd = firstBitmap + 2 * G;
  const std::uint64_t R = groupDescriptorBlocks_;
  if (R < (G - 1) / groupsPerDescriptorBlock() + 1) throw Error::insufficientSpaceForGroupDescriptorBlocks();

  // Final size: every group that holds data, the minimum size and the journal.
  const std::uint64_t minimumBlocks = F0 + (G == 1 ? P : (G - 1) * P + 1);
  // The last term rounds the data up to whole groups: with 32768-block groups, F0 at 0 and bitmaps
  // from block 40000 it is 65536 blocks.
  std::uint64_t finalSize =
      std::max({size_ + journalBytes, B * minimumBlocks, B * (F0 + (firstBitmap - F0 + P - 1) / P * P)});
  // N counts the groups the size touches, and the next line makes the last one whole: 25600 blocks
  // touch one group and grow to 32768.
  const std::uint64_t N = (finalSize / B - F0 - 1) / P + 1;
  finalSize = std::max(finalSize, (F0 + N * P) * B);
  if (finalSize > size_) {
    if (finalSize / B > UINT32_MAX) throw Error::cannotResizeFS(finalSize);
    size_ = finalSize;
    try {
      image_.extend(size_);
    } catch (const std::system_error&) {
      throw Error::cannotResizeFS(size_);
    }
  }
  if (N * I > UINT32_MAX) throw Error::cannotResizeFS(size_);

  std::vector<GroupDescriptor> descriptors;
  descriptors.reserve(N);
  std::uint64_t usedBlocks = 0;
  std::uint64_t usedInodes = 0;
  const std::uint64_t neededDescriptorBlocks = (N - 1) / groupsPerDescriptorBlock() + 1;
  for (std::uint64_t g = 0; g < G; ++g) {
    const std::uint64_t groupStart = F0 + g * P;
    Bitmap blocks(blockSize());
    // The part of this group below usedEnd; the test keeps the unsigned subtraction from wrapping.
    // With usedEnd 40000 and 32768-block groups, group 0 uses 32768 and group 1 uses 7232.
    std::uint64_t used = std::min(P, usedEnd > groupStart ? usedEnd - groupStart : 0);
    blocks.setFirst(used);
    // Bit 0 is the superblock's block, so descriptor block n is bit n. When one of 32 reserved
    // blocks is needed, bits 2 to 32 are freed.
    if (g == 0) {
      // The superblock and the descriptor blocks N groups need stay; the rest of the reserve is free.
      for (std::uint64_t block = neededDescriptorBlocks + 1; block <= R; ++block) {
        if (blocks.test(block)) {
          blocks.clear(block);
          --used;
        }
      }
    }
    for (const auto& range : deletedBlocks_) {
      const std::uint64_t from = std::max<std::uint64_t>(range.start, groupStart);
      const std::uint64_t to = std::min<std::uint64_t>(range.end, groupStart + P);
      for (std::uint64_t block = from; block < to; ++block) {
        // Testing first keeps the count right when ranges overlap or a block is already free.
        if (blocks.test(block - groupStart)) {
          blocks.clear(block - groupStart);
          --used;
        }
      }
    }
    Bitmap inodeBitmap(blockSize());
    std::uint64_t groupInodes = 0;
    std::uint64_t directories = 0;
    for (std::uint64_t k = 0; k < I; ++k) {
      const std::uint64_t number = g * I + k + 1;
      if (number > inodes_.size()) break;
      const Inode& inode = *inodes_[number - 1];
      // The ten reserved inodes count as used even without links; others with no links left are
      // free.
      if (number <= 10 || inode.linksCount != 0) {
        inodeBitmap.set(k);
        ++groupInodes;
        if (inode.isDirectory()) ++directories;
      }
    }
    inodeBitmap.padFrom(layout.inodesPerGroup);
    seek(static_cast<std::uint32_t>(firstBitmap + 2 * g));
    image_.write(blocks.bytes);
    image_.write(inodeBitmap.bytes);
    // The free counts fit 16 bits because a group has at most 32768 blocks and as many inodes.
    descriptors.push_back(GroupDescriptor{
        static_cast<std::uint32_t>(firstBitmap + 2 * g), static_cast<std::uint32_t>(firstBitmap + 2 * g + 1),
        static_cast<std::uint32_t>(inodeTableStart + g * T), static_cast<std::uint16_t>(P - used),
        static_cast<std::uint16_t>(I - groupInodes), static_cast<std::uint16_t>(directories)});
    usedBlocks += used;
    usedInodes += groupInodes;
  }
  for (std::uint64_t g = G; g < N; ++g) {
    // Groups without data: their own inode table (left as a hole) and bitmaps.
    const std::uint64_t groupStart = F0 + g * P;
    Bitmap blocks(blockSize());
    // The table blocks and then the two bitmaps take the group's own start: 514 blocks when T is
    // 512. With no inodes in use, only the padding is set in the inode bitmap.
    blocks.setFirst(T + 2);
    Bitmap inodeBitmap(blockSize());
    inodeBitmap.padFrom(layout.inodesPerGroup);
    seek(static_cast<std::uint32_t>(groupStart + T));
    image_.write(blocks.bytes);
    image_.write(inodeBitmap.bytes);
    descriptors.push_back(GroupDescriptor{
        static_cast<std::uint32_t>(groupStart + T), static_cast<std::uint32_t>(groupStart + T + 1),
        static_cast<std::uint32_t>(groupStart), static_cast<std::uint16_t>(P - T - 2),
        static_cast<std::uint16_t>(I), 0});
    usedBlocks += T + 2;
  }

  // The table starts in the block after the superblock's, in the space the constructor reserved,
  // and the descriptor of group g must stand at place g.
  seek(static_cast<std::uint32_t>(F0 + 1));
  for (const auto& descriptor : descriptors)
    withUnsafeLittleEndianBytes(descriptor,
                                [&](std::span<const std::uint8_t> bytes) { image_.write(bytes); });

  SuperBlock superBlock;
  const std::uint64_t blockCount = F0 + N * P;
  const std::uint64_t freeBlocks = N * P - usedBlocks;
  superBlock.inodesCount = static_cast<std::uint32_t>(N * I);
  superBlock.blocksCountLow = lo(blockCount);
  superBlock.blocksCountHigh = hi(blockCount);
  superBlock.freeBlocksCountLow = lo(freeBlocks);
  superBlock.freeBlocksCountHigh = hi(freeBlocks);
  superBlock.freeInodesCount = static_cast<std::uint32_t>(N * I - usedInodes);
  superBlock.firstDataBlock = static_cast<std::uint32_t>(F0);
  superBlock.logBlockSize = logBlockSize_;
  superBlock.logClusterSize = logBlockSize_;
  superBlock.blocksPerGroup = static_cast<std::uint32_t>(P);
  superBlock.clustersPerGroup = static_cast<std::uint32_t>(P);
  superBlock.inodesPerGroup = layout.inodesPerGroup;
  superBlock.magic = SuperBlockMagic;
  superBlock.state = 1;   // cleanly unmounted
  superBlock.errors = 1;  // continue
  superBlock.creatorOS = 3;
  superBlock.revisionLevel = 1;  // dynamic: inode size and features are valid
  superBlock.firstInode = firstNonReservedInode;
  superBlock.inodeSize = inodeSize;
  superBlock.featureCompat =
      compatExtendedAttributes | compatSparseSuper2 | (journalConfig_ ? compatHasJournal : 0);
  superBlock.featureIncompat = incompatFileType | incompatExtents | incompatFlexibleGroups;
  superBlock.featureRoCompat = roCompatLargeFile | roCompatHugeFile | roCompatExtraInodeSize;
  superBlock.uuid = uuid;
  if (journalConfig_) {
    superBlock.journalInum = journalInode;
    superBlock.journalBackupType = 1;
    superBlock.journalBlocks = journalInodeBlockBackup();
  }
  superBlock.descSize = groupDescriptorSize;
  superBlock.defaultMountOpts = defaultMountOptions(journalConfig_);
  superBlock.minExtraIsize = 32;
  superBlock.wantExtraIsize = 32;
  // A base-2 logarithm: 31 puts all groups into one flexible group, so the bitmaps and inode
  // tables of the data groups may lie together outside their own groups.
  superBlock.logGroupsPerFlex = 31;
  superBlock.lpfInode = lostAndFoundInode;

  // The superblock stands at byte 1024 whatever the block size. With 4096-byte blocks 2048 zeros
  // fill up the block; with 1024 or 2048 nothing is left to fill.
  seek(0);
  image_.writeZeros(1024);
  withUnsafeLittleEndianBytes(superBlock, [&](std::span<const std::uint8_t> bytes) { image_.write(bytes); });
  if (B > 2048) image_.writeZeros(B - 2048);
  image_.flush();
}

// Tries four inode counts per group and keeps the first with the fewest groups, so a tie goes to
// the smaller table. The block need is raised where the inodes alone call for more groups. With
// 4096-byte blocks, 1000 blocks and 9000 inodes, 8192 per group needs 2 groups and 16384 needs 1,
// so 16384 wins.
Formatter::GroupLayout Formatter::optimizeBlockGroupLayout(std::uint32_t blocks, std::uint32_t inodes) const {
  const std::uint64_t B = blockSize();
  const std::uint64_t P = blocksPerGroup();
  GroupLayout best{0, 0};
  for (const std::uint64_t factor : {2, 4, 6, 8}) {
    const std::uint64_t perGroup = factor * B;
    const std::uint64_t tableBlocks = perGroup * inodeSize / B;
    const std::uint64_t usable = P - tableBlocks - 2;
    const std::uint64_t needed = std::max<std::uint64_t>(blocks, usable * ((inodes - 1) / perGroup) + 1);
    const std::uint64_t groups = (needed + usable - 1) / usable;
    if (best.blockGroups == 0 || groups < best.blockGroups)
      best = GroupLayout{static_cast<std::uint32_t>(groups), static_cast<std::uint32_t>(perGroup)};
  }
  return best;
}

// Writes all groups' tables as one run, where inode n is record n - 1 and the part of group g
// starts g * T blocks in; the zeros stand for inodes not given out. Returns the first block.
std::uint64_t Formatter::commitInodeTable(std::uint32_t blockGroups, std::uint32_t inodesPerGroup) {
  alignToBlock();
  const std::uint64_t start = currentBlock();
  for (const auto& inode : inodes_)
    withUnsafeLittleEndianBytes(*inode, [&](std::span<const std::uint8_t> bytes) { image_.write(bytes); });
  const std::uint64_t tableBytes = std::uint64_t{blockGroups} * inodesPerGroup * inodeSize;
  const std::uint64_t written = inodes_.size() * std::uint64_t{inodeSize};
  if (tableBytes > written) image_.writeZeros(tableBytes - written);
  return start;
}

}  // namespace VantrelEXT4::EXT4
