// The tree of an opened image written to a tar archive.
#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>

#include "VantrelArchive/ArchiveWriter.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/FileTimestamps.h"
#include "VantrelEXT4/LittleEndian.h"
#include "VantrelEXT4/PosixACL.h"
#include "VantrelEXT4/Reader.h"
#include "VantrelExtras/UTF8.h"

namespace VantrelEXT4::EXT4 {

namespace {

using VantrelArchive::FileResourceType;
using VantrelArchive::WriteEntry;

constexpr std::size_t inlineXattrsStart = 4;
constexpr std::size_t blockXattrsStart = 32;
// ext4 keeps inline file data under this name; it is not an attribute of the file.
constexpr std::string_view inlineDataAttribute = "system.data";

// The low 32 bits take the seconds and the high 32 the extra field, which ext4 uses for more
// seconds bits and nanoseconds.
Date dateOf(std::uint32_t seconds, std::uint32_t extra) {
  return dateFromFSTimestamp((std::uint64_t{extra} << 32) | seconds);
}

// What a regular entry and a hard-link entry both carry.
void describe(WriteEntry& entry, const Inode& inode) {
  entry.setPermissions(inode.mode);
  // The id is stored in two halves: high 1 and low 5 give 65541. The unsigned factor keeps a large
  // high half from overflowing int.
  entry.setGroup(std::uint32_t{inode.gidHigh} * 65536 + inode.gid);
  entry.setOwner(std::uint32_t{inode.uidHigh} * 65536 + inode.uid);
  entry.setCreationDate(dateOf(inode.crtime, inode.crtimeExtra));
  entry.setModificationDate(dateOf(inode.mtime, inode.mtimeExtra));
  entry.setContentAccessDate(dateOf(inode.atime, inode.atimeExtra));
}

// The size is tested first so that a span shorter than the magic is never loaded.
void requireXattrHeader(std::span<const std::uint8_t> area) {
  if (area.size() < sizeof(XattrMagic) || loadLittleEndian<std::uint32_t>(area) != XattrMagic)
    throw FileXattrsState::Error::missingXAttrHeader();
}

}  // namespace

std::vector<ExtendedAttribute> EXT4Reader::readInlineExtendedAttributes(std::span<const std::uint8_t> area) {
  requireXattrHeader(area);
  // In an inode, value offsets count from the first entry, just past the 4-byte magic, so the base
  // equals the start.
  return FileXattrsState::read(area, inlineXattrsStart, inlineXattrsStart);
}

std::vector<ExtendedAttribute> EXT4Reader::readBlockExtendedAttributes(std::span<const std::uint8_t> block) {
  requireXattrHeader(block);
  // In a block, value offsets count from the start of the block itself, while entries begin after
  // its 32-byte header.
  return FileXattrsState::read(block, blockXattrsStart, 0);
}

EXT4Reader::Xattrs EXT4Reader::collectXattrs(const Inode& inode) {
  Xattrs xattrs;
  const auto add = [&xattrs](const std::vector<ExtendedAttribute>& attributes) {
    for (const auto& attribute : attributes) {
      std::string name = ExtendedAttribute::decompressName(attribute.index, attribute.name);
      if (name == inlineDataAttribute) continue;
      // The archive takes the kernel's form of an ACL, not ext4's compact one. A name in both
      // places ends with the block's value, as the block is added last.
      xattrs[name] = isPosixACL(name) ? posixACLFromDisk(name, attribute.value) : attribute.value;
    }
  };
  const auto& inlineArea = inode.inlineXattrs;
  // An all-zero area means the inode has no attributes there; passing it on would throw
  // missingXAttrHeader.
  if (std::any_of(inlineArea.begin(), inlineArea.end(), [](std::uint8_t byte) { return byte != 0; }))
    add(readInlineExtendedAttributes(inlineArea));
  if (inode.xattrBlockLow != 0) add(readBlockExtendedAttributes(readBlock(inode.xattrBlockLow)));
  return xattrs;
}

// Writes the tree nodes first and the hard links last, because a link entry needs the path
// recorded for its inode during the walk. A failure part way through throws and leaves
// finishEncoding uncalled.
void EXT4Reader::exportArchive(const FilePath& archive) {
  using VantrelArchive::ArchiveWriterConfiguration;
  using VantrelArchive::Options;
  VantrelArchive::ArchiveWriter writer(ArchiveWriterConfiguration{
      VantrelArchive::Format::paxRestricted,
      VantrelArchive::Filter::none,
      {Options::xattrformat(Options::XattrFormat::schily)},
      ArchiveWriterConfiguration::defaultLocales,
  });
  writer.open(archive.url());

  // Lets the walk note only the paths that the last loop will look up.
  std::set<std::uint32_t> hardLinked;
  for (const auto& [path, number] : hardlinks_) hardLinked.insert(number);
  std::unordered_map<std::uint32_t, std::string> firstPaths;
  // Breadth first, each node with its archive path ("d/f", never "./d/f").
  std::deque<std::pair<Ptr<FileTreeNode>, std::string>> queue;
  for (const auto& [name, child] : tree().root->childrenByName) queue.emplace_back(child, name);
  std::vector<std::uint8_t> chunk;

  while (!queue.empty()) {
    // Moved out before pop_front destroys the element.
    const auto [node, path] = std::move(queue.front());
    queue.pop_front();
    const Inode inode = getInode(node->inode);
    if (hardLinked.contains(node->inode)) firstPaths[node->inode] = path;
    if (hardlinks_.contains(path)) continue;

    WriteEntry entry(writer);
    entry.setPath(path);
    describe(entry, inode);
    entry.setXattrs(collectXattrs(inode));
    if (inode.isDirectory()) {
      entry.setFileType(FileResourceType::directory);
      for (const auto& [name, child] : node->childrenByName) queue.emplace_back(child, path + "/" + name);
      if (!path.empty()) writer.writeEntry(entry, std::nullopt);
    } else if (inode.isRegularFile()) {
      // Streamed a piece at a time: a file may be far larger than memory.
      const std::uint64_t size = inode.size();
      // Beyond the blocks an ext4 file can address is only in a damaged image.
      if (size > std::uint64_t{std::numeric_limits<std::int64_t>::max()} || size > (blockSize() << 32))
        throw Error::couldNotReadInode(node->inode);
      entry.setFileType(FileResourceType::regular);
      // The size goes into the header ahead of the data, so the pieces below must add up to it
      // exactly.
      entry.setSize(static_cast<std::int64_t>(size));
      const auto extents = fileExtents(node->inode);
      const auto transaction = writer.makeTransactionWriter();
      transaction->writeHeader(entry);
      // One buffer serves successive files and never exceeds 1 MiB. A file of 2.5 MiB goes out as
      // 1, 1 and 0.5 MiB; an empty one writes its header and no chunks.
      chunk.resize(std::min<std::uint64_t>(size, readChunk));
      for (std::uint64_t offset = 0; offset < size;) {
        const auto piece = std::span(chunk).first(std::min<std::uint64_t>(size - offset, readChunk));
        try {
          if (extents) {
            readRange(*extents, offset, piece);
          } else {
            // The buffer may still hold the previous piece or file, so it is cleared.
            std::fill(piece.begin(), piece.end(), 0);
          }
        } catch (const ShortRead& stopped) {
          if (stopped.cause) std::rethrow_exception(stopped.cause);
          throw Error::couldNotReadBlock(stopped.block);
        }
        transaction->writeChunk(piece);
        offset += piece.size();
      }
      transaction->finish();
    } else if (inode.isSymbolicLink()) {
      entry.setFileType(FileResourceType::symbolicLink);
      const auto target = readFileFromInode(node->inode);
      if (!target.empty()) {
        const std::string text(target.begin(), target.end());
        entry.setSymlinkTarget(VantrelExtras::isValidUTF8(text) ? text : std::string());
      }
      writer.writeEntry(entry, std::nullopt);
    }
  }

  for (const auto& [path, number] : hardlinks_) {
    const auto first = firstPaths.find(number);
    // A link to the root inode ends here: the walk starts at the root's children, so inode 2 gets
    // no path.
    if (first == firstPaths.end()) continue;
    // Opening the image cached the inodes of the tree, so the direct read is a fallback. The link
    // entry takes its owner, mode and times from the inode it shares.
    auto cached = inodes_.find(number);
    if (cached == inodes_.end()) cached = inodes_.emplace(number, readInode(number)).first;
    WriteEntry entry(writer);
    entry.setPath(path);
    entry.setHardlink(first->second);
    describe(entry, cached->second);
    writer.writeEntry(entry, std::nullopt);
  }
  writer.finishEncoding();
}

}  // namespace VantrelEXT4::EXT4
