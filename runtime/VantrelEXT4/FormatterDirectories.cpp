/*
 * Writes a directory's entries into the image as linear ext4 directory blocks, then points its
 * inode at them. commit lists the entries, writeDirEntry appends one padded record, and
 * finishDirEntryBlock fills the rest of a block. They share `left`, the bytes still free in the
 * current block, which must match the image's write position.
 */
#include <algorithm>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/LittleEndian.h"

namespace VantrelEXT4::EXT4 {

namespace {

constexpr int closingEntryMinimum = 12;

}  // namespace

void Formatter::commit(const Ptr<FileTreeNode>& parent, const Ptr<FileTreeNode>& node) {
  Inode& inode = record(node->inode);
  if (inode.linksCount == 0 || node->link) return;
  alignToBlock();
  if (!inode.isDirectory()) return;

  const std::uint32_t start = currentBlock();
  int left = static_cast<int>(blockSize());
  writeDirEntry(".", node->inode, left, std::nullopt);
  writeDirEntry("..", parent ? parent->inode : node->inode, left, std::nullopt);
  std::vector<Ptr<FileTreeNode>> children;
  children.reserve(node->childrenByName.size());
  for (const auto& [name, child] : node->childrenByName) children.push_back(child);
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& a, const auto& b) { return a->inode < b->inode; });
  for (const auto& child : children) writeDirEntry(child->name, child->inode, left, child->link);
  finishDirEntryBlock(left);

  // Taken before writeExtents, which may add extent-tree blocks after the entries; those must not
  // count towards the directory's size.
  const std::uint32_t end = currentBlock();
  inode.setSize(checked::product(std::uint64_t{end - start}, blockSize()));
  node->blocks = BlockRange{start, end};
  alignToBlock();
  inode = writeExtents(inode, BlockRange{start, end});
}

void Formatter::writeDirEntry(const std::string& name, std::uint32_t inode, int& left,
                              std::optional<std::uint32_t> link) {
  if (record(inode).linksCount == 0) return;
  if (name.empty() || name.size() > 255) throw Error::invalidName(name);
  const int length = 8 + static_cast<int>(name.size());
  // Records are padded to four bytes: "lib" needs 8 + 3 = 11, so it takes 12, with one byte of
  // padding.
  const int recordLength = (length + 3) & ~3;
  // The entry moves to a new block unless 12 bytes stay free after it, so that a closing record
  // fits.
  if (left < recordLength + closingEntryMinimum) finishDirEntryBlock(left);

  const std::uint32_t number = link.value_or(inode);
  const DirectoryEntry entry{number, static_cast<std::uint16_t>(recordLength),
                             static_cast<std::uint8_t>(name.size()), fileType(record(number).mode)};
  withUnsafeLittleEndianBytes(entry, [&](std::span<const std::uint8_t> bytes) { image_.write(bytes); });
  image_.write(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  static constexpr std::array<std::uint8_t, 4> padding{};
  image_.write(std::span(padding.data(), static_cast<std::size_t>(recordLength - length)));
  left -= recordLength;
}

void Formatter::finishDirEntryBlock(int& left) {
  if (left > 0) {
    // Inode 0 marks an unused record; its length spans the rest of the block. With 4072 bytes
    // left, 8 of header and 4064 zeros are written.
    const DirectoryEntry closing{0, static_cast<std::uint16_t>(left), 0, 0};
    withUnsafeLittleEndianBytes(closing, [&](std::span<const std::uint8_t> bytes) { image_.write(bytes); });
    if (left < closingEntryMinimum) throw Error::noSpaceForTrailingDEntry();
    image_.writeZeros(static_cast<std::uint64_t>(left - 8));
  }
  left = static_cast<int>(blockSize());
}

}  // namespace VantrelEXT4::EXT4
