// The on-disk records of an ext4 image. Each struct is laid out exactly as its
// record on disk: fields in on-disk order, fixed widths, every field at its
// natural alignment and so no padding; on the little-endian hosts this code
// runs on (LittleEndian.h) a record's memory is its byte image. The
// static_asserts in Types.cpp pin every size and a few offsets.
#pragma once

#include <array>
#include <cstdint>

namespace VantrelEXT4::EXT4 {

// The whole filesystem: 1024 bytes at byte offset 1024 of the image.
struct SuperBlock {
  std::uint32_t inodesCount = 0;
  std::uint32_t blocksCountLow = 0;
  std::uint32_t reservedBlocksCountLow = 0;
  std::uint32_t freeBlocksCountLow = 0;
  std::uint32_t freeInodesCount = 0;
  std::uint32_t firstDataBlock = 0;
  std::uint32_t logBlockSize = 0;
  std::uint32_t logClusterSize = 0;
  std::uint32_t blocksPerGroup = 0;
  std::uint32_t clustersPerGroup = 0;
  std::uint32_t inodesPerGroup = 0;
  std::uint32_t mtime = 0;
  std::uint32_t wtime = 0;
  std::uint16_t mountCount = 0;
  std::uint16_t maxMountCount = 0;
  std::uint16_t magic = 0;
  std::uint16_t state = 0;
  std::uint16_t errors = 0;
  std::uint16_t minorRevisionLevel = 0;
  std::uint32_t lastCheck = 0;
  std::uint32_t checkInterval = 0;
  std::uint32_t creatorOS = 0;
  std::uint32_t revisionLevel = 0;
  std::uint16_t defaultReservedUid = 0;
  std::uint16_t defaultReservedGid = 0;
  std::uint32_t firstInode = 0;
  std::uint16_t inodeSize = 0;
  std::uint16_t blockGroupNr = 0;
  std::uint32_t featureCompat = 0;
  std::uint32_t featureIncompat = 0;
  std::uint32_t featureRoCompat = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::array<std::uint8_t, 16> volumeName{};
  std::array<std::uint8_t, 64> lastMounted{};
  std::uint32_t algorithmUsageBitmap = 0;
  std::uint8_t preallocBlocks = 0;
  std::uint8_t preallocDirBlocks = 0;
  std::uint16_t reservedGdtBlocks = 0;
  std::array<std::uint8_t, 16> journalUUID{};
  std::uint32_t journalInum = 0;
  std::uint32_t journalDev = 0;
  std::uint32_t lastOrphan = 0;
  std::array<std::uint32_t, 4> hashSeed{};
  std::uint8_t defHashVersion = 0;
  std::uint8_t journalBackupType = 0;
  std::uint16_t descSize = 32;
  std::uint32_t defaultMountOpts = 0;
  std::uint32_t firstMetaBg = 0;
  std::uint32_t mkfsTime = 0;
  // The journal inode's 15 block words, then its sizeHigh, then its sizeLow.
  std::array<std::uint32_t, 17> journalBlocks{};
  std::uint32_t blocksCountHigh = 0;
  std::uint32_t reservedBlocksCountHigh = 0;
  std::uint32_t freeBlocksCountHigh = 0;
  std::uint16_t minExtraIsize = 0;
  std::uint16_t wantExtraIsize = 0;
  std::uint32_t flags = 0;
  std::uint16_t raidStride = 0;
  std::uint16_t mmpInterval = 0;
  std::uint64_t mmpBlock = 0;
  std::uint32_t raidStripeWidth = 0;
  std::uint8_t logGroupsPerFlex = 0;
  std::uint8_t checksumType = 0;
  std::uint16_t reservedPad = 0;
  std::uint64_t kbytesWritten = 0;
  std::uint32_t snapshotInum = 0;
  std::uint32_t snapshotID = 0;
  std::uint64_t snapshotRBlocksCount = 0;
  std::uint32_t snapshotList = 0;
  std::uint32_t errorCount = 0;
  std::uint32_t firstErrorTime = 0;
  std::uint32_t firstErrorInode = 0;
  std::uint64_t firstErrorBlock = 0;
  std::array<std::uint8_t, 32> firstErrorFunc{};
  std::uint32_t firstErrorLine = 0;
  std::uint32_t lastErrorTime = 0;
  std::uint32_t lastErrorInode = 0;
  std::uint32_t lastErrorLine = 0;
  std::uint64_t lastErrorBlock = 0;
  std::array<std::uint8_t, 32> lastErrorFunc{};
  std::array<std::uint8_t, 64> mountOpts{};
  std::uint32_t userQuotaInum = 0;
  std::uint32_t groupQuotaInum = 0;
  std::uint32_t overheadBlocks = 0;
  std::array<std::uint32_t, 2> backupBgs{};
  std::array<std::uint8_t, 4> encryptAlgos{};
  std::array<std::uint8_t, 16> encryptPwSalt{};
  std::uint32_t lpfInode = 0;
  std::uint32_t projectQuotaInum = 0;
  std::uint32_t checksumSeed = 0;
  std::uint8_t wtimeHigh = 0;
  std::uint8_t mtimeHigh = 0;
  std::uint8_t mkfsTimeHigh = 0;
  std::uint8_t lastcheckHigh = 0;
  std::uint8_t firstErrorTimeHigh = 0;
  std::uint8_t lastErrorTimeHigh = 0;
  std::array<std::uint8_t, 2> pad{};
  std::array<std::uint32_t, 96> reserved{};
  std::uint32_t checksum = 0;

  // 1024 << logBlockSize; 0 when logBlockSize is above 31.
  std::uint32_t blockSize() const { return logBlockSize > 31 ? 0 : std::uint32_t{1024} << logBlockSize; }
};

// One block group: 32 bytes in the descriptor table.
struct GroupDescriptor {
  std::uint32_t blockBitmapLow = 0;
  std::uint32_t inodeBitmapLow = 0;
  std::uint32_t inodeTableLow = 0;
  std::uint16_t freeBlocksCountLow = 0;
  std::uint16_t freeInodesCountLow = 0;
  std::uint16_t usedDirsCountLow = 0;
  std::uint16_t flags = 0;
  std::uint32_t excludeBitmapLow = 0;
  std::uint16_t blockBitmapCsumLow = 0;
  std::uint16_t inodeBitmapCsumLow = 0;
  std::uint16_t itableUnusedLow = 0;
  std::uint16_t checksum = 0;
};

// POSIX mode bits. The constants drop the "S_" of their POSIX names, which
// <sys/stat.h> defines as macros.
struct FileModeFlag {
  std::uint16_t rawValue = 0;

  static const FileModeFlag IXOTH, IWOTH, IROTH, IXGRP, IWGRP, IRGRP, IXUSR, IWUSR, IRUSR, ISVTX, ISGID,
      ISUID;
  // File types: compared whole as `mode & TypeMask`, never bit by bit (0xA000
  // and 0xC000 share bits with 0x8000 and 0x4000).
  static const FileModeFlag IFIFO, IFCHR, IFDIR, IFBLK, IFREG, IFLNK, IFSOCK, TypeMask;

  friend constexpr FileModeFlag operator|(FileModeFlag a, FileModeFlag b) {
    return FileModeFlag{static_cast<std::uint16_t>(a.rawValue | b.rawValue)};
  }
  friend constexpr bool operator==(FileModeFlag, FileModeFlag) = default;
};

inline constexpr FileModeFlag FileModeFlag::IXOTH{0x0001};
inline constexpr FileModeFlag FileModeFlag::IWOTH{0x0002};
inline constexpr FileModeFlag FileModeFlag::IROTH{0x0004};
inline constexpr FileModeFlag FileModeFlag::IXGRP{0x0008};
inline constexpr FileModeFlag FileModeFlag::IWGRP{0x0010};
inline constexpr FileModeFlag FileModeFlag::IRGRP{0x0020};
inline constexpr FileModeFlag FileModeFlag::IXUSR{0x0040};
inline constexpr FileModeFlag FileModeFlag::IWUSR{0x0080};
inline constexpr FileModeFlag FileModeFlag::IRUSR{0x0100};
inline constexpr FileModeFlag FileModeFlag::ISVTX{0x0200};
inline constexpr FileModeFlag FileModeFlag::ISGID{0x0400};
inline constexpr FileModeFlag FileModeFlag::ISUID{0x0800};
inline constexpr FileModeFlag FileModeFlag::IFIFO{0x1000};
inline constexpr FileModeFlag FileModeFlag::IFCHR{0x2000};
inline constexpr FileModeFlag FileModeFlag::IFDIR{0x4000};
inline constexpr FileModeFlag FileModeFlag::IFBLK{0x6000};
inline constexpr FileModeFlag FileModeFlag::IFREG{0x8000};
inline constexpr FileModeFlag FileModeFlag::IFLNK{0xA000};
inline constexpr FileModeFlag FileModeFlag::IFSOCK{0xC000};
inline constexpr FileModeFlag FileModeFlag::TypeMask{0xF000};

// Inode flags this code sets.
inline constexpr std::uint32_t InodeFlagHugeFile = 0x40000;  // block counts in filesystem blocks
inline constexpr std::uint32_t InodeFlagExtents = 0x80000;   // `block` holds an extent-tree root

// One file: 256 bytes in an inode table.
struct Inode {
  std::uint16_t mode = 0;
  std::uint16_t uid = 0;
  std::uint32_t sizeLow = 0;
  std::uint32_t atime = 0;
  std::uint32_t ctime = 0;
  std::uint32_t mtime = 0;
  std::uint32_t dtime = 0;
  std::uint16_t gid = 0;
  std::uint16_t linksCount = 0;
  // In 512-byte units, or in filesystem blocks with the huge-file flag.
  std::uint32_t blocksLow = 0;
  std::uint32_t flags = 0;
  std::uint32_t version = 0;
  // An extent-tree root, or the target of a symbolic link shorter than 60 bytes.
  std::array<std::uint8_t, 60> block{};
  std::uint32_t generation = 0;
  std::uint32_t xattrBlockLow = 0;
  std::uint32_t sizeHigh = 0;
  std::uint32_t obsoleteFragmentAddr = 0;
  std::uint16_t blocksHigh = 0;
  std::uint16_t xattrBlockHigh = 0;
  std::uint16_t uidHigh = 0;
  std::uint16_t gidHigh = 0;
  std::uint16_t checksumLow = 0;
  std::uint16_t reserved = 0;
  std::uint16_t extraIsize = 0;
  std::uint16_t checksumHigh = 0;
  std::uint32_t ctimeExtra = 0;
  std::uint32_t mtimeExtra = 0;
  std::uint32_t atimeExtra = 0;
  std::uint32_t crtime = 0;
  std::uint32_t crtimeExtra = 0;
  std::uint32_t versionHigh = 0;
  std::uint32_t projid = 0;
  // The in-inode extended-attribute area (Xattrs.h).
  std::array<std::uint8_t, 96> inlineXattrs{};

  // The root directory (inode 2): mode 0o40755, two links, the current time
  // in all four times, block counts in filesystem blocks, 32 extra bytes.
  static Inode Root();
  static std::uint16_t Mode(FileModeFlag type, std::uint16_t permissions) {
    return static_cast<std::uint16_t>(type.rawValue | permissions);
  }

  std::uint64_t size() const { return (std::uint64_t{sizeHigh} << 32) | sizeLow; }
  void setSize(std::uint64_t bytes) {
    sizeLow = static_cast<std::uint32_t>(bytes);
    sizeHigh = static_cast<std::uint32_t>(bytes >> 32);
  }
  std::uint16_t fileTypeBits() const { return mode & FileModeFlag::TypeMask.rawValue; }
  bool isDirectory() const { return fileTypeBits() == FileModeFlag::IFDIR.rawValue; }
  bool isRegularFile() const { return fileTypeBits() == FileModeFlag::IFREG.rawValue; }
  bool isSymbolicLink() const { return fileTypeBits() == FileModeFlag::IFLNK.rawValue; }
};

inline constexpr std::uint16_t ExtentMagic = 0xF30A;
// Most blocks one initialised extent covers.
inline constexpr std::uint32_t MaxBlocksPerExtent = 32768;

// Starts every extent-tree node.
struct ExtentHeader {
  std::uint16_t magic = ExtentMagic;
  std::uint16_t entries = 0;
  std::uint16_t max = 0;
  // 0: leaves follow; above 0: index entries of nodes one level down.
  std::uint16_t depth = 0;
  std::uint32_t generation = 0;
};

// An entry of an interior node.
struct ExtentIndex {
  std::uint32_t block = 0;  // first logical block under the child
  std::uint32_t leafLow = 0;
  std::uint16_t leafHigh = 0;
  std::uint16_t unused = 0;
};

// One extent: a run of contiguous blocks.
struct ExtentLeaf {
  std::uint32_t block = 0;  // first logical block of the run
  std::uint16_t length = 0;
  std::uint16_t startHigh = 0;
  std::uint32_t startLow = 0;
};

// Ends an extent-tree node block.
struct ExtentTail {
  std::uint32_t checksum = 0;
};

// The header of a directory entry; the name and padding follow it.
struct DirectoryEntry {
  std::uint32_t inode = 0;  // 0 marks an unused entry
  std::uint16_t recordLength = 0;
  std::uint8_t nameLength = 0;
  std::uint8_t fileType = 0;
};

}  // namespace VantrelEXT4::EXT4
