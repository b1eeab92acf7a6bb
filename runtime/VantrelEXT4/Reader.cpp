/*
 * Opens an ext4 image, checks its superblock and turns its directories into a tree of names. An
 * inode number leads to a group descriptor, then the inode record, then through its extent tree to
 * block runs, which for a directory are parsed into entries. The tree walk also uses the inode
 * cache as its record of what it has met. Reads share one handle, so a seek must come first and
 * nothing may move the handle during a sequential run.
 */
#include "VantrelEXT4/Reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/LittleEndian.h"

namespace VantrelEXT4::EXT4 {

namespace {

constexpr std::uint64_t superBlockOffset = 1024;
constexpr std::int64_t superBlockSize = 1024;
constexpr std::uint32_t rootInode = 2;
constexpr std::uint32_t incompat64Bit = 0x80;
constexpr std::uint32_t incompatExtents = 0x40;
constexpr std::uint64_t smallDescriptorSize = 32;
// ext4's largest block; anything above it is not an ext4 superblock, and a
// reader must not size its buffers from it.
constexpr std::uint64_t largestBlockSize = 64 * 1024;
// Header, index and leaf records share this size, so record i of a node starts at 12 × (i + 1),
// after the header.
constexpr std::size_t extentRecordSize = 12;
constexpr std::size_t extentsInInode = 4;
// A leaf length above this marks an unwritten extent of (length - this) blocks.
constexpr std::uint16_t initializedLengthLimit = 32768;
constexpr std::size_t directoryEntryHeaderSize = sizeof(DirectoryEntry);

ReadHandle openImage(const FilePath& path) {
  auto descriptor = openForReading(path);
  if (!descriptor) throw Error::notFound(path.string());
  return ReadHandle(std::move(*descriptor));
}

// A name that can stand in a path: not empty and without "/" or a zero byte.
// The kernel never writes another; a hostile one could otherwise reach past
// its directory once joined into a path.
bool isUsableName(const std::string& name) {
  return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Follows the record lengths through one block; a malformed record ends the block without an error
// and what was parsed before it is kept. The remaining size cannot wrap, because a record longer
// than the rest stops the loop before offset moves.
void parseDirectoryBlock(std::span<const std::uint8_t> block, EXT4Reader::DirectoryEntries& entries) {
  std::size_t offset = 0;
  while (block.size() - offset >= directoryEntryHeaderSize) {
    const auto entry = loadLittleEndian<DirectoryEntry>(block.subspan(offset));
    if (entry.recordLength < directoryEntryHeaderSize) break;
    const std::size_t nameStart = offset + directoryEntryHeaderSize;
    if (entry.nameLength > block.size() - nameStart) break;
    // Inode 0 marks an unused record, but its length still leads to the next one.
    if (entry.inode != 0) {
      std::string name(reinterpret_cast<const char*>(block.data() + nameStart), entry.nameLength);
      if (isUsableName(name)) entries.emplace_back(std::move(name), entry.inode);
    }
    if (entry.recordLength > block.size() - offset) break;
    offset += entry.recordLength;
  }
}

std::string childPath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// The relative path of a tree node: its names below the root, joined.
std::string pathOf(const FileTreeNode& node) {
  // For a/b/c this collects c, b, a. The root has no parent, so its own name "." is never added.
  // The pointers stay good because the tree owns the nodes.
  std::vector<const std::string*> names;
  const FileTreeNode* current = &node;
  Ptr<FileTreeNode> parent;
  while ((parent = current->parent.lock())) {
    names.push_back(&current->name);
    current = parent.get();
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path = childPath(path, **name);
  return path;
}

// The incompatible features, by the names e2fsprogs gives them, that change
// how the image must be read. The reader walks extent trees only, reads
// directories block by block, finds the group descriptors right after the
// superblock and compares names exactly; an image that needs anything else
// would read wrongly (empty files, missing directories), so it is refused.
// A journal still to be replayed leaves the last checkpoint readable.
struct Feature {
  std::uint32_t bit;
  const char* name;
  bool readable;
};
constexpr std::array<Feature, 16> incompatFeatures{{
    {0x1, "compression", false},
    {0x2, "filetype", true},
    {0x4, "needs_recovery", true},
    {0x8, "journal_dev", false},
    {0x10, "meta_bg", false},
    {0x40, "extent", true},
    {0x80, "64bit", true},
    {0x100, "mmp", true},
    {0x200, "flex_bg", true},
    {0x400, "ea_inode", false},
    {0x1000, "dirdata", false},
    {0x2000, "metadata_csum_seed", true},
    {0x4000, "large_dir", true},
    {0x8000, "inline_data", false},
    {0x10000, "encrypt", false},
    {0x20000, "casefold", false},
}};

// Gathers the refused features before throwing, so one error lists them together. With bits 0x850
// the text is "meta_bg, unknown incompatible feature 0x800"; the remaining bit, 0x40, is extent
// and passes.
void checkFeatures(const SuperBlock& superBlock) {
  std::string refused;
  const auto add = [&refused](const std::string& name) { refused += (refused.empty() ? "" : ", ") + name; };
  std::uint32_t unknown = superBlock.featureIncompat;
  for (const Feature& feature : incompatFeatures) {
    unknown &= ~feature.bit;
    if (!feature.readable && (superBlock.featureIncompat & feature.bit) != 0) add(feature.name);
  }
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((unknown & bit) == 0) continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", bit);
    add(std::string("unknown incompatible feature ") + hex);
  }
  // Without extents every file is a block map, which the reader cannot follow.
  if ((superBlock.featureIncompat & incompatExtents) == 0) add("extent missing (an ext2/ext3 image)");
  if (!refused.empty()) throw Error::unsupportedFeatures(refused);
}

}  // namespace

// Compares before subtracting, since left_ is unsigned and would wrap to a huge allowance.
// Spending exactly what is left succeeds.
void EXT4Reader::Allowance::spend(std::uint64_t blocks) {
  if (blocks > left_) throw Error::invalidExtents();
  left_ -= blocks;
}

EXT4Reader::OwnedTree::~OwnedTree() {
  std::vector<Ptr<FileTreeNode>> pending{tree.root};
  while (!pending.empty()) {
    const Ptr<FileTreeNode> node = std::move(pending.back());
    pending.pop_back();
    for (const auto& [name, child] : node->childrenByName) pending.push_back(child);
    // The children are already held in pending, so emptying the map here leaves the node with
    // nothing to release recursively.
    node->childrenByName = OrderedMap<Ptr<FileTreeNode>>();
  }
}

EXT4Reader::EXT4Reader(const FilePath& blockDevice) : handle_(openImage(blockDevice)) {
  handle_.seek(superBlockOffset);
  std::array<std::uint8_t, sizeof(SuperBlock)> bytes{};
  std::size_t count = 0;
  try {
    count = handle_.read(bytes);
  } catch (const std::system_error&) {
  }
  if (count < bytes.size())
    throw Error::couldNotReadSuperBlock(blockDevice.string(), superBlockOffset, superBlockSize);
  superBlock_ = loadLittleEndian<SuperBlock>(bytes);
  if (superBlock_.magic != SuperBlockMagic) throw Error::invalidSuperBlock();
  // imageBlocks() divides by this size and buffers are sized from it, so the check must precede
  // buildTree.
  if (blockSize() == 0 || blockSize() > largestBlockSize) throw Error::invalidSuperBlock();
  checkFeatures(superBlock_);
  imageSize_ = handle_.size();
  buildTree();
}

EXT4Reader::~EXT4Reader() = default;

void EXT4Reader::seek(std::uint64_t block) {
  handle_.seek(checked::product(block, static_cast<std::uint32_t>(blockSize())));
}

GroupDescriptor EXT4Reader::getGroupDescriptor(std::uint32_t group) {
  if (const auto found = groupDescriptors_.find(group); found != groupDescriptors_.end())
    return found->second;
  const std::uint64_t descriptorSize =
      (superBlock_.featureIncompat & incompat64Bit) != 0 ? superBlock_.descSize : smallDescriptorSize;
  // The table starts in the block after the superblock: with 1 KiB blocks firstDataBlock is 1,
  // giving byte 2048; with 4 KiB blocks it is 0, giving byte 4096. Group 3 with 32-byte
  // descriptors lies 96 bytes further.
  handle_.seek((std::uint64_t{superBlock_.firstDataBlock} + 1) * blockSize() + group * descriptorSize);
  std::array<std::uint8_t, sizeof(GroupDescriptor)> bytes{};
  std::size_t count = 0;
  try {
    count = handle_.read(bytes);
  } catch (const std::system_error&) {
  }
  if (count < bytes.size()) throw Error::couldNotReadGroup(group);
  const auto descriptor = loadLittleEndian<GroupDescriptor>(bytes);
  groupDescriptors_.emplace(group, descriptor);
  return descriptor;
}

// Inode numbers start at 1, hence the subtraction: with 8192 inodes per group, inode 8193 is the
// first record of group 1. Number zero would wrap and a zero group size would divide by zero, so
// both are refused.
Inode EXT4Reader::readInode(std::uint32_t number) {
  const std::uint32_t perGroup = superBlock_.inodesPerGroup;
  if (number == 0 || perGroup == 0) throw Error::couldNotReadInode(number);
  const GroupDescriptor group = getGroupDescriptor((number - 1) / perGroup);
  handle_.seek(std::uint64_t{group.inodeTableLow} * blockSize() +
               std::uint64_t{(number - 1) % perGroup} * superBlock_.inodeSize);
  // A record shorter than ours (128 bytes, as in older images) ends where
  // the next inode begins; the fields past it are zero.
  const std::uint16_t recordSize = superBlock_.inodeSize;
  const std::size_t wanted = recordSize >= 128 && recordSize < sizeof(Inode) ? recordSize : sizeof(Inode);
  std::array<std::uint8_t, sizeof(Inode)> bytes{};
  if (handle_.read(std::span(bytes).first(wanted)) < wanted) throw Error::couldNotReadInode(number);
  return loadLittleEndian<Inode>(bytes);
}

// Caching is also marking: buildTree takes a cached number for one already named. Calling this for
// an entry before that test would turn its first name into a hard link; readInode leaves no mark.
Inode EXT4Reader::getInode(std::uint32_t number) {
  if (const auto found = inodes_.find(number); found != inodes_.end()) return found->second;
  const Inode inode = readInode(number);
  inodes_.emplace(number, inode);
  return inode;
}

// A block cut off by the end of the image comes back shorter, so callers must check the size
// before parsing.
std::vector<std::uint8_t> EXT4Reader::readBlock(std::uint32_t block) {
  seek(block);
  std::vector<std::uint8_t> bytes(blockSize());
  const std::size_t count = handle_.read(bytes);
  if (count == 0) throw Error::couldNotReadBlock(block);
  bytes.resize(count);
  return bytes;
}

// Flattens the tree into leaves, from the inode itself at depth 0 or through at most four index
// records at depth 1. Without the extent magic the result is empty, as for a short symbolic link
// whose target sits in the inode.
std::vector<EXT4Reader::Extent> EXT4Reader::extentsOf(const Inode& inode, Allowance& records) {
  const std::span<const std::uint8_t> root(inode.block);
  const auto header = loadLittleEndian<ExtentHeader>(root);
  std::vector<Extent> extents;
  if (header.magic != ExtentMagic) return extents;
  if (header.depth > 1) throw Error::deepExtentsUnimplemented();
  if (header.entries > extentsInInode) throw Error::invalidExtents();

  const auto addLeaves = [&](std::span<const std::uint8_t> node, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      records.spend(1);
      const auto leaf = loadLittleEndian<ExtentLeaf>(node.subspan(extentRecordSize * (k + 1)));
      if (leaf.startHigh != 0) throw Error::invalidExtents();
      // 32768 itself still means 32768 written blocks; 32769 means one unwritten block.
      const bool initialized = leaf.length <= initializedLengthLimit;
      const std::uint32_t length = initialized ? leaf.length : leaf.length - initializedLengthLimit;
      // Summed in 64 bits so the test sees the overflow; it lets runsOf add start and length in 32
      // bits without wrapping.
      if (std::uint64_t{leaf.startLow} + length > UINT32_MAX) throw Error::invalidExtents();
      extents.push_back(Extent{leaf.block, leaf.startLow, length, initialized});
    }
  };

  if (header.depth == 0) {
    addLeaves(root, header.entries);
    return extents;
  }
  for (std::size_t i = 0; i < header.entries; ++i) {
    const auto index = loadLittleEndian<ExtentIndex>(root.subspan(extentRecordSize * (i + 1)));
    if (index.leafHigh != 0) throw Error::invalidExtents();
    records.spend(1);
    const auto node = readBlock(index.leafLow);
    // Room for the header must be proven first, or the subtraction of 1 below would wrap. A
    // 4096-byte node allows 4096 / 12 - 1 = 340 records.
    if (node.size() < extentRecordSize) throw Error::invalidExtents();
    const auto nodeHeader = loadLittleEndian<ExtentHeader>(node);
    if (nodeHeader.magic != ExtentMagic) throw Error::invalidExtents();
    if (nodeHeader.entries > node.size() / extentRecordSize - 1) throw Error::invalidExtents();
    addLeaves(node, nodeHeader.entries);
  }
  return extents;
}

// Ranges are half-open: start 100 with length 8 gives 100 to 108, the last block being 107.
// Logical positions are dropped, so holes cannot be told from the result.
std::vector<BlockRange> EXT4Reader::runsOf(std::uint32_t number, Allowance& records) {
  const Inode inode = getInode(number);
  std::vector<BlockRange> runs;
  for (const Extent& extent : extentsOf(inode, records))
    runs.push_back(BlockRange{extent.start, extent.start + extent.length});
  return runs;
}

std::vector<BlockRange> EXT4Reader::getExtents(std::uint32_t inode) {
  Allowance records(imageBlocks());
  return runsOf(inode, records);
}

EXT4Reader::DirectoryEntries EXT4Reader::readDirectory(const std::vector<BlockRange>& runs,
                                                       Allowance& directoryBlocks) {
  DirectoryEntries entries;
  for (const BlockRange& run : runs) {
    // One seek serves the whole run, since each read leaves the handle at the next block. Anything
    // else that moved the handle in this loop would break that.
    seek(run.start);
    std::vector<std::uint8_t> block(blockSize());
    for (std::uint64_t number = run.start; number < run.end; ++number) {
      directoryBlocks.spend(1);
      const std::size_t count = handle_.read(block);
      if (count == 0) throw Error::couldNotReadBlock(static_cast<std::uint32_t>(number));
      parseDirectoryBlock(std::span(block).first(count), entries);
    }
  }
  // Stability keeps entries of equal name in disk order, so the first one stored is the one
  // buildTree keeps.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

EXT4Reader::DirectoryEntries EXT4Reader::getDirTree(std::uint32_t inode) {
  Allowance directoryBlocks(imageBlocks());
  Allowance records(imageBlocks());
  return readDirectory(runsOf(inode, records), directoryBlocks);
}

// Walks directories from a stack of its own, so nesting depth does not use up the call stack. The
// first name met for an inode gets the node; later ones go to hardlinks_ and are not entered, so a
// loop of directories ends.
void EXT4Reader::buildTree() {
  // Shared by the whole walk: in a valid image no two directories share a
  // block and no two extents share a block, so neither count can pass the
  // blocks of the file.
  Allowance directoryBlocks(imageBlocks());
  Allowance records(imageBlocks());
  struct Pending {
    Ptr<FileTreeNode> node;
    std::uint32_t inode;
    std::vector<BlockRange> runs;
  };
  std::vector<Pending> stack;
  // runsOf caches inode 2 here, so an entry that points back to the root is recorded as a link and
  // not walked again.
  stack.push_back({tree_.tree.root, rootInode, runsOf(rootInode, records)});
  while (!stack.empty()) {
    Pending directory = std::move(stack.back());
    stack.pop_back();
    std::optional<std::string> directoryPath;
    const std::string* previousName = nullptr;
    for (const auto& [name, number] : readDirectory(directory.runs, directoryBlocks)) {
      // The listing is sorted, so a repeated name follows its first: no path
      // reaches the repetition.
      const bool repeated = previousName != nullptr && *previousName == name;
      previousName = &name;
      if (repeated || name == "." || name == "..") continue;
      if (inodes_.contains(number)) {
        if (!directoryPath) directoryPath = pathOf(*directory.node);
        hardlinks_[childPath(*directoryPath, name)] = number;
        continue;
      }
      auto runs = runsOf(number, records);
      auto node = std::make_shared<FileTreeNode>(number, name, directory.node);
      if (!runs.empty()) node->blocks = runs.front();
      if (runs.size() >= 2) node->additionalBlocks = std::vector<BlockRange>(runs.begin() + 1, runs.end());
      directory.node->childrenByName.set(name, node);
      // The runs are handed on, so the directory's extents are neither parsed nor charged again
      // when it is popped.
      if (inodes_.at(number).isDirectory()) stack.push_back({std::move(node), number, std::move(runs)});
    }
  }
}

}  // namespace VantrelEXT4::EXT4
