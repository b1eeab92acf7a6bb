/*
 * Checks at compile time that the structs of Types.h keep their on-disk sizes and selected
 * offsets, and builds the root directory's inode. A field added, resized or moved across a checked
 * offset stops the build.
 */
#include "VantrelEXT4/Types.h"

#include <cstddef>
#include <type_traits>

#include "VantrelEXT4/FileTimestamps.h"

namespace VantrelEXT4::EXT4 {

static_assert(sizeof(SuperBlock) == 1024 && std::is_standard_layout_v<SuperBlock>);
static_assert(offsetof(SuperBlock, magic) == 0x38 && offsetof(SuperBlock, uuid) == 0x68);
static_assert(offsetof(SuperBlock, descSize) == 0xFE && offsetof(SuperBlock, journalBlocks) == 0x10C);
static_assert(offsetof(SuperBlock, mmpBlock) == 0x168 && offsetof(SuperBlock, logGroupsPerFlex) == 0x174);
static_assert(offsetof(SuperBlock, lpfInode) == 0x268 && offsetof(SuperBlock, checksum) == 0x3FC);
static_assert(sizeof(GroupDescriptor) == 32 && offsetof(GroupDescriptor, checksum) == 0x1E);
static_assert(sizeof(Inode) == 256 && std::is_standard_layout_v<Inode>);
static_assert(offsetof(Inode, block) == 0x28 && offsetof(Inode, generation) == 0x64);
static_assert(offsetof(Inode, extraIsize) == 0x80 && offsetof(Inode, inlineXattrs) == 0xA0);
static_assert(sizeof(ExtentHeader) == 12 && sizeof(ExtentIndex) == 12 && sizeof(ExtentLeaf) == 12);
static_assert(sizeof(ExtentTail) == 4 && sizeof(DirectoryEntry) == 8);

Inode Inode::Root() {
  const std::uint64_t now = fs(Date::now());
  Inode inode;
  inode.mode = Mode(FileModeFlag::IFDIR, 0755);
  // The low half of the packed time goes into the four time fields, the high half into their extra
  // fields.
  inode.atime = inode.ctime = inode.mtime = inode.crtime = static_cast<std::uint32_t>(now);
  inode.atimeExtra = inode.ctimeExtra = inode.mtimeExtra = inode.crtimeExtra =
      static_cast<std::uint32_t>(now >> 32);
  inode.linksCount = 2;
  inode.flags = InodeFlagHugeFile;
  // Covers the fields from extraIsize at 0x80 up to inlineXattrs at 0xA0: 0xA0 - 0x80 = 32.
  inode.extraIsize = 32;
  return inode;
}

}  // namespace VantrelEXT4::EXT4
