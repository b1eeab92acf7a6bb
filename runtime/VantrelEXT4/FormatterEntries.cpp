/*
 * Builds the file tree and its inodes, and writes file data, long link targets and attribute
 * blocks to the image as entries arrive. create settles what already stands at the path,
 * makeParents fills in the directories above it, and createEntry writes and records the entry.
 * link adds another name to an inode, and unlink takes names away. Since data is in the image by
 * then, removal only notes its blocks in deletedBlocks_. The tree, inodes_, blocksOfInode_ and
 * hardLinks_ must change together: a file's inode is released only when its last name goes.
 */
#include <algorithm>
#include <cstring>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelEXT4/Formatter.h"
#include "VantrelEXT4/LittleEndian.h"
#include "VantrelEXT4/PosixACL.h"
#include "VantrelEXT4/Xattrs.h"

namespace VantrelEXT4::EXT4 {

namespace {

// A directory may hold entries while its link count is at most this.
constexpr std::uint16_t maxParentLinks = 64999;
// ext4's limit on the names of one file.
constexpr std::uint16_t maxFileLinks = 65000;
constexpr std::uint16_t defaultDirectoryMode = 0x41ED;  // 0o40755

// The whole type field is compared, because the type values share bits: a block device, 0x6000,
// also has the directory bit 0x4000.
bool isDirectoryMode(std::uint16_t mode) {
  return (mode & FileModeFlag::TypeMask.rawValue) == FileModeFlag::IFDIR.rawValue;
}
bool isSymbolicLinkMode(std::uint16_t mode) {
  return (mode & FileModeFlag::TypeMask.rawValue) == FileModeFlag::IFLNK.rawValue;
}
bool isRegularFileMode(std::uint16_t mode) {
  return (mode & FileModeFlag::TypeMask.rawValue) == FileModeFlag::IFREG.rawValue;
}

// "." and ".." are the directory's own entries; a path cannot make them. A
// directory entry holds at most 255 bytes of name: refused here, at the
// entry, rather than when the directories are written at close.
void checkEntryName(const std::string& name) {
  if (name == "." || name == ".." || name == "/" || name.empty() || name.size() > 255)
    throw Formatter::Error::invalidName(name);
}

void checkDepth(const FilePath& path) {
  if (path.items().size() > Formatter::maxPathDepth) throw Formatter::Error::pathTooDeep(path);
}

// The 60-byte area holds a 12-byte header and up to four 12-byte entries, hence the 4; here none
// of them is used.
void putEmptyExtentRoot(Inode& inode) {
  inode.block.fill(0);
  withUnsafeLittleEndianBytes(ExtentHeader{ExtentMagic, 0, 4, 0, 0},
                              [&](std::span<const std::uint8_t> bytes) {
                                std::copy(bytes.begin(), bytes.end(), inode.block.begin());
                              });
  inode.flags |= InodeFlagExtents;
}

// An id is split into 16-bit halves: 100000 is stored as 34464 low and 1 high. An id not given
// leaves the inode's value as it was, which in createEntry is the parent's.
void setOwner(Inode& inode, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
  if (uid) {
    inode.uid = lo(*uid);
    inode.uidHigh = hi(*uid);
  }
  if (gid) {
    inode.gid = lo(*gid);
    inode.gidHigh = hi(*gid);
  }
}

}  // namespace

void Formatter::create(const FilePath& path, const std::optional<FilePath>& link, std::uint16_t mode,
                       const FileTimestamps& ts, VantrelArchive::ReadableStream* buf,
                       std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                       const std::optional<Xattrs>& xattrs, bool recursion,
                       std::optional<std::span<std::uint8_t>> fileBuffer) {
  checkDepth(path);
  const bool newIsDirectory = isDirectoryMode(mode);
  // The kernel and e2fsck take a link target of one block at most, its
  // closing zero included; an empty one names nothing.
  if (!newIsDirectory && link && (link->string().empty() || link->string().size() >= blockSize()))
    throw Error::invalidLink(path);
  if (const auto existing = tree_.lookup(path)) {
    Inode& existingInode = record(existing->inode);
    // A directory made over a directory keeps its inode number and what it holds. With recursion
    // even its mode and owner stay.
    if (newIsDirectory && existingInode.isDirectory()) {
      if (recursion) return;
      existingInode.mode = mode;
      setOwner(existingInode, uid, gid);
      return;
    }
    if (path.isRoot()) {
      if (newIsDirectory) throw Error::notDirectory(path);
      if (isSymbolicLinkMode(mode)) throw Error::unsupportedFiletype();
      throw Error::notFile(path);
    }
    // A parent must already be a directory. Otherwise the new entry replaces
    // whatever stands at its path, of whatever kind (a directory with all it
    // holds), as a later image layer replaces what earlier ones left.
    if (recursion) throw Error::notDirectory(path);
    unlink(path, false);
  }
  checkEntryName(path.base());

  const auto parentNode = makeParents(path.dir());
  // Tested before the entry is made: a directory at 64999 links may take one more subdirectory and
  // reach 65000, after which new entries are refused.
  if (record(parentNode->inode).linksCount > maxParentLinks) throw Error::maximumLinksExceeded(path.dir());
  createEntry(path, link, mode, ts, buf, uid, gid, xattrs, fileBuffer, parentNode);
}

// Returns the node of the last component, creating missing directories with mode 0755 and their
// parent's owner. An existing component must itself be a directory; a symbolic link is not
// followed.
Ptr<FileTreeNode> Formatter::makeParents(const FilePath& directory) {
  // One step per component, not one call: a hostile layer's path may nest
  // thousands of directories, and the depth limit is checked before this.
  Ptr<FileTreeNode> node = tree_.root;
  std::string walked;
  for (const std::string& name : directory.items()) {
    walked += "/" + name;
    if (const Ptr<FileTreeNode>* child = node->childrenByName.find(name)) {
      if (!record((*child)->inode).isDirectory()) throw Error::notDirectory(FilePath(walked));
      node = *child;
      continue;
    }
    checkEntryName(name);
    if (record(node->inode).linksCount > maxParentLinks)
      throw Error::maximumLinksExceeded(FilePath(walked).dir());
    createEntry(FilePath(walked), std::nullopt, defaultDirectoryMode, FileTimestamps(), nullptr, std::nullopt,
                std::nullopt, std::nullopt, std::nullopt, node);
    node = *node->childrenByName.find(name);
  }
  return node;
}

void Formatter::createEntry(const FilePath& path, const std::optional<FilePath>& link, std::uint16_t mode,
                            const FileTimestamps& ts, VantrelArchive::ReadableStream* buf,
                            std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                            const std::optional<Xattrs>& xattrs,
                            std::optional<std::span<std::uint8_t>> fileBuffer,
                            const Ptr<FileTreeNode>& parentNode) {
  Inode& parentInode = record(parentNode->inode);
  Inode inode;
  inode.mode = mode;
  inode.uid = parentInode.uid;
  inode.uidHigh = parentInode.uidHigh;
  inode.gid = parentInode.gid;
  inode.gidHigh = parentInode.gidHigh;
  setOwner(inode, uid, gid);

  // Inode numbers start at 1 and follow the order of inodes_, so recordEntry must run exactly
  // once, with no other inode added in between.
  const auto number = static_cast<std::uint32_t>(inodes_.size() + 1);
  BlockRange range;
  std::vector<BlockRange> owned;
  // The entry is recorded whether or not the steps below succeed.
  const auto recordEntry = [&] {
    inodes_.push_back(std::make_shared<Inode>(inode));
    auto node = std::make_shared<FileTreeNode>(number, path.base(), parentNode);
    node->blocks = range;
    parentNode->childrenByName.set(node->name, node);
    if (!owned.empty()) blocksOfInode_[number] = std::move(owned);
  };
  try {
    // Attributes go first, because writeXattrs sets the block count to 1 outright and
    // writeExtentTree later adds to it.
    if (xattrs && !xattrs->empty()) writeXattrs(inode, number, *xattrs);
    if (inode.xattrBlockLow != 0) owned.push_back({inode.xattrBlockLow, inode.xattrBlockLow + 1});

    inode.atime = ts.accessLo();
    inode.atimeExtra = ts.accessHi();
    inode.ctime = ts.nowLo();
    inode.ctimeExtra = ts.nowHi();
    inode.mtime = ts.modificationLo();
    inode.mtimeExtra = ts.modificationHi();
    inode.crtime = ts.creationLo();
    inode.crtimeExtra = ts.creationHi();
    inode.linksCount = 1;
    inode.extraIsize = 32;
    inode.flags = InodeFlagHugeFile;
    alignToBlock();

    if (isDirectoryMode(mode)) {
      inode.linksCount = 2;
      // The new directory's ".." is one more link to the parent; _unlink takes it back.
      parentInode.linksCount += 1;
    } else if (link) {
      const std::uint32_t start = currentBlock();
      const auto target = link->bytes();
      // At most 59 bytes go in the 60-byte block area, which leaves one for the closing zero. A
      // target of 60 bytes goes to a data block.
      const bool inInode = target.size() < inode.block.size();
      if (inInode) {
        std::copy(target.begin(), target.end(), inode.block.begin());
      } else {
        image_.write(target);
      }
      alignToBlock();
      const BlockRange written{start, currentBlock()};
      inode.mode |= 0777;
      inode.setSize(target.size());
      // This drops the huge-file flag; for a long target writeExtentTree then sets the extents
      // flag, so the clearing must come first.
      inode.flags = 0;
      if (!inInode) {
        const auto tree = writeExtentTree(inode, {DataRun{0, written.start, written.count()}});
        inode = tree.inode;
        owned.push_back(written);
        if (tree.leafBlocks) owned.push_back(*tree.leafBlocks);
      }
      // Without the huge-file flag the count is in 512-byte units.
      inode.blocksLow = checked::quotient(checked::product(std::uint64_t{inode.blocksLow}, blockSize()),
                                          std::uint32_t{512});
      range = written;
    } else if (isRegularFileMode(mode)) {
      const std::uint32_t start = currentBlock();
      // A null stream gives size 0 and no runs, and holes take no blocks, so `written` may cover
      // less than the size.
      const FileData data = streamFileData(buf, fileBuffer);
      alignToBlock();
      const BlockRange written{start, currentBlock()};
      inode.setSize(data.size);
      const auto tree = writeExtentTree(inode, data.runs);
      inode = tree.inode;
      // A file of nothing but holes still has the (empty) root of its tree.
      if (data.runs.empty() && data.size > 0) {
        putEmptyExtentRoot(inode);
      }
      if (written.count() > 0) owned.push_back(written);
      if (tree.leafBlocks) owned.push_back(*tree.leafBlocks);
      range = written;
    } else {
      throw Error::unsupportedFiletype();
    }
  } catch (...) {
    recordEntry();
    throw;
  }
  recordEntry();
}

void Formatter::writeXattrs(Inode& inode, std::uint32_t number, const Xattrs& xattrs) {
  FileXattrsState state(number, static_cast<std::uint32_t>(inode.inlineXattrs.size()), blockSize());
  state.add(ExtendedAttribute("system.data", {}));
  for (const auto& [name, value] : xattrs)
    state.add(ExtendedAttribute(name, isPosixACL(name) ? posixACLToDisk(name, value) : value));
  if (!state.inlineAttributes().empty()) {
    std::array<std::uint8_t, 96> area{};
    state.writeInlineAttributes(area);
    inode.inlineXattrs = area;
  }
  if (!state.blockAttributes().empty()) {
    std::vector<std::uint8_t> block(blockSize(), 0);
    state.writeBlockAttributes(block);
    alignToBlock();
    inode.xattrBlockLow = currentBlock();
    image_.write(block);
    inode.blocksLow = 1;
  }
}

void Formatter::link(const FilePath& link, const FilePath& target) {
  const auto targetNode = tree_.lookup(target);
  if (!targetNode) throw Error::notFound(target);
  const std::uint32_t number = targetNode->inode;
  Inode& inode = record(number);
  if (inode.isDirectory()) throw Error::cannotCreateHardlinksToDirTarget(link);
  // Both paths already name one inode, so there is nothing to do; this also covers linking a path
  // to itself.
  if (const auto existing = tree_.lookup(link); existing && existing->inode == number) return;
  // Checked before the count is raised and the old name removed, so a bad name changes nothing.
  checkEntryName(link.base());
  checkDepth(link);
  if (inode.linksCount >= maxFileLinks) throw Error::maximumLinksExceeded(target);
  // Counted first, so that removing what stands at `link` cannot free the target.
  inode.linksCount += 1;
  unlink(link, false);

  const FilePath parentPath = link.dir();
  const auto parentNode = makeParents(parentPath);
  if (record(parentNode->inode).linksCount > maxParentLinks) throw Error::maximumLinksExceeded(parentPath);
  auto node = std::make_shared<FileTreeNode>(number, link.base(), parentNode);
  // A set `link` marks an extra name; the node without it is the owner, which carries the block
  // ranges.
  node->link = number;
  parentNode->childrenByName.set(node->name, node);
  hardLinks_[number].push_back(node);
}

// A missing path is no error. With directoryWhiteout the directory is emptied but stays itself;
// without it the node goes too.
void Formatter::unlink(const FilePath& path, bool directoryWhiteout) {
  const auto node = tree_.lookup(path);
  if (!node) return;
  const auto parentNode = tree_.lookup(path.dir());
  if (!parentNode) return;
  if (directoryWhiteout && !record(node->inode).isDirectory()) throw Error::notDirectory(path);

  // Breadth-first list of what is below, gathered before anything is erased, so no map changes
  // while it is walked. For /a/b/c, removing /a lists b then c, and the reverse walk drops c, then
  // b, and last a.
  std::vector<std::pair<Ptr<FileTreeNode>, Ptr<FileTreeNode>>> below;
  for (const auto& [name, child] : node->childrenByName) below.emplace_back(node, child);
  for (std::size_t i = 0; i < below.size(); ++i) {
    // Copied, not referenced: emplace_back may move the vector's elements.
    const auto directory = below[i].second;
    for (const auto& [name, child] : directory->childrenByName) below.emplace_back(directory, child);
  }
  // Deepest first: every entry goes before its directory.
  for (auto pair = below.rbegin(); pair != below.rend(); ++pair) _unlink(pair->first, pair->second);
  // The root has no directory to leave; only what is below it goes.
  if (!directoryWhiteout && !path.isRoot()) _unlink(parentNode, node);
}

void Formatter::_unlink(const Ptr<FileTreeNode>& parentNode, const Ptr<FileTreeNode>& node) {
  const std::uint32_t number = node->inode;
  Inode& parentInode = record(parentNode->inode);
  Inode& inode = record(number);
  const bool isDirectory = inode.isDirectory();
  // A removed subdirectory's ".." no longer links to the parent; 2 is the floor, for a directory's
  // own name and its ".".
  if (isDirectory && parentInode.linksCount > 2) parentInode.linksCount -= 1;
  parentNode->childrenByName.erase(node->name);
  // The reserved inodes are never cleared. "/lost+found" is: left in use
  // without a name it would be a directory that no directory holds.
  if (number < 11) return;
  // Directories cannot be hard linked here, so the inode goes with its one name.
  if (isDirectory) {
    releaseInode(number);
    return;
  }
  if (node->link) {
    auto& names = hardLinks_[number];
    std::erase_if(names, [&](const std::weak_ptr<FileTreeNode>& name) { return name.lock() == node; });
  }
  // Other names remain, so the inode and its blocks stay; if the owner is the one leaving, another
  // name takes its place.
  if (inode.linksCount > 1) {
    inode.linksCount -= 1;
    if (!node->link) handOverOwnership(node);
    return;
  }
  releaseInode(number);
}

// Names are held weakly, so expired ones are skipped. The name chosen leaves the list, loses its
// `link` mark and takes over the block ranges.
void Formatter::handOverOwnership(const Ptr<FileTreeNode>& owner) {
  const auto found = hardLinks_.find(owner->inode);
  if (found == hardLinks_.end()) return;
  auto& names = found->second;
  while (!names.empty()) {
    const auto next = names.front().lock();
    names.erase(names.begin());
    if (!next) continue;
    next->link.reset();
    next->blocks = owner->blocks;
    next->additionalBlocks = owner->additionalBlocks;
    return;
  }
}

// The number is not reused, as createEntry counts inodes_ and this slot stays in it, cleared and
// stamped with the deletion time.
void Formatter::releaseInode(std::uint32_t number) {
  if (const auto found = blocksOfInode_.find(number); found != blocksOfInode_.end()) {
    deletedBlocks_.insert(deletedBlocks_.end(), found->second.begin(), found->second.end());
    blocksOfInode_.erase(found);
  }
  hardLinks_.erase(number);
  Inode cleared;
  cleared.dtime = lo(fs(Date::now()));
  record(number) = cleared;
}

}  // namespace VantrelEXT4::EXT4
