// Reads an existing ext4 image, written by anyone: the superblock, inodes by
// number, the block runs of a file, the whole tree of names with its hard
// links, paths resolved with their symbolic links, file contents, and an
// export of the tree to a tar archive.
//
// Every byte of the image is outside input. Whatever the image holds, the
// reader ends in a result or an error: it never reads outside its buffers,
// and follows links and extents only so far. Sizes are never trusted to size
// a buffer: blocks are at most 64 KiB, link targets at most 4095 bytes, and
// a walk refuses directories or extents that describe more blocks than the
// image file holds, so a small image cannot make it read or keep much more.
//
// One task uses a reader at a time: every read positions its one handle.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VantrelEXT4/FilePath.h"
#include "VantrelEXT4/FileTree.h"
#include "VantrelEXT4/ReadHandle.h"
#include "VantrelEXT4/Types.h"
#include "VantrelEXT4/Xattrs.h"

namespace VantrelEXT4::EXT4 {

// The bytes of a fixed-size on-disk field, in order.
template <std::size_t N>
std::vector<std::uint8_t> tupleToArray(const std::array<std::uint8_t, N>& field) {
  return {field.begin(), field.end()};
}

// A failure of path-level access: a fixed prefix, then the text it carries.
class PathIOError : public std::exception {
 public:
  enum class Kind { notFound, notAFile, isDirectory, notADirectory, symlinkLoop, invalidPath };

  static PathIOError notFound(std::string text) { return {Kind::notFound, std::move(text)}; }
  static PathIOError notAFile(std::string text) { return {Kind::notAFile, std::move(text)}; }
  static PathIOError isDirectory(std::string text) { return {Kind::isDirectory, std::move(text)}; }
  static PathIOError notADirectory(std::string text) { return {Kind::notADirectory, std::move(text)}; }
  static PathIOError symlinkLoop(std::string text) { return {Kind::symlinkLoop, std::move(text)}; }
  static PathIOError invalidPath(std::string text) { return {Kind::invalidPath, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const PathIOError& a, const PathIOError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  PathIOError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string description_;
};

class EXT4Reader {
 public:
  struct ResolvedPath {
    std::uint32_t inodeNum = 0;
    Inode inode;
  };
  struct Stat {
    std::uint32_t inodeNumber = 0;
    Inode inode;
  };
  using Xattrs = std::map<std::string, std::vector<std::uint8_t>>;
  // (name, inode number) pairs of a directory, "." and ".." included.
  using DirectoryEntries = std::vector<std::pair<std::string, std::uint32_t>>;

  // The most links one resolution of exists, stat, readFile and
  // listDirectory follows.
  static constexpr int defaultMaxSymlinks = 40;

  // Opens the image read-only and builds the whole tree; a failure leaves
  // nothing open.
  explicit EXT4Reader(const FilePath& blockDevice);
  ~EXT4Reader();
  EXT4Reader(const EXT4Reader&) = delete;
  EXT4Reader& operator=(const EXT4Reader&) = delete;

  const SuperBlock& superBlock() const { return superBlock_; }
  // 1024 << logBlockSize (an opened image's is at most 64 KiB).
  std::uint64_t blockSize() const { return superBlock_.blockSize(); }

  // From the cache, else read and cached.
  Inode getInode(std::uint32_t number);
  GroupDescriptor getGroupDescriptor(std::uint32_t group);
  // Read from the image, bypassing the cache.
  Inode readInode(std::uint32_t number);
  // The physical block runs of the inode's data in extent-tree order; empty
  // when it has no extent tree.
  std::vector<BlockRange> getExtents(std::uint32_t inode);
  // The entries of a directory inode, sorted by name.
  DirectoryEntries getDirTree(std::uint32_t inode);

  // Relative paths ("a/b") of the names met after an inode's first one.
  const std::map<std::string, std::uint32_t>& hardlinks() const { return hardlinks_; }
  // Rooted at "." for inode 2; built at open and never changed.
  const FileTree& tree() const { return tree_.tree; }

  // Positions the image at block × blockSize.
  void seek(std::uint64_t block);

  // Paths are resolved from the root whether or not they start with "/".
  ResolvedPath resolvePath(const FilePath& path, bool followSymlinks, int maxSymlinks);
  bool exists(const FilePath& path, bool followSymlinks = true) noexcept;
  Stat stat(const FilePath& path, bool followSymlinks = true);
  // The names in the directory without "." and "..", sorted.
  std::vector<std::string> listDirectory(const FilePath& path);
  // Copies the file's bytes from `offset` into `buffer`; returns how many.
  std::size_t readFile(const FilePath& path, std::span<std::uint8_t> buffer, std::uint64_t offset = 0,
                       bool followSymlinks = true);
  // The file's bytes from `offset`, at most `count` of them (all when absent).
  std::vector<std::uint8_t> readFile(const FilePath& path, std::uint64_t offset = 0,
                                     std::optional<std::uint64_t> count = std::nullopt,
                                     bool followSymlinks = true);

  // Writes the tree to a restricted-pax tar file at `archive`: directories,
  // regular files and symbolic links breadth first, then the hard links.
  // (`export` is a keyword of C++.)
  void exportArchive(const FilePath& archive);

  // The attributes of an inode's in-inode area and of an attribute block;
  // names as stored (suffix and index).
  static std::vector<ExtendedAttribute> readInlineExtendedAttributes(std::span<const std::uint8_t> area);
  static std::vector<ExtendedAttribute> readBlockExtendedAttributes(std::span<const std::uint8_t> block);
  // The same under their older spellings.
  static std::vector<ExtendedAttribute> readInlineExtenedAttributes(std::span<const std::uint8_t> area) {
    return readInlineExtendedAttributes(area);
  }
  static std::vector<ExtendedAttribute> readBlockExtenedAttributes(std::span<const std::uint8_t> block) {
    return readBlockExtendedAttributes(block);
  }

 private:
  // One extent as the file sees it: `length` blocks from logical block
  // `logical`, stored from physical block `start` unless `initialized` is
  // false (an unwritten extent, which reads as zeros).
  struct Extent {
    std::uint32_t logical = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    bool initialized = true;
  };
  // How many blocks one walk may still visit; a valid image never needs more
  // than the file holds. Spending past it fails with invalidExtents.
  class Allowance {
   public:
    explicit Allowance(std::uint64_t blocks) : left_(blocks) {}
    void spend(std::uint64_t blocks);

   private:
    std::uint64_t left_;
  };
  // Tears the tree down level by level: a chain of nested directories in a
  // hostile image is deeper than a recursive release could go.
  struct OwnedTree {
    FileTree tree{2, "."};
    OwnedTree() = default;
    ~OwnedTree();
    OwnedTree(const OwnedTree&) = delete;
    OwnedTree& operator=(const OwnedTree&) = delete;
  };
  // Where a file read stopped early: `delivered` bytes are in place; `cause`
  // is the read error, or null at the end of the image.
  struct ShortRead {
    std::size_t delivered = 0;
    std::uint32_t block = 0;
    std::exception_ptr cause;
  };

  std::uint64_t imageBlocks() const { return imageSize_ / blockSize(); }
  std::vector<std::uint8_t> readBlock(std::uint32_t block);
  std::vector<Extent> extentsOf(const Inode& inode, Allowance& records);
  std::vector<BlockRange> runsOf(std::uint32_t inode, Allowance& records);
  // The entries in the directory blocks of the runs, sorted by name.
  DirectoryEntries readDirectory(const std::vector<BlockRange>& runs, Allowance& directoryBlocks);
  void buildTree();

  // File access.
  // Reads of file data move at most this many bytes at a time.
  static constexpr std::size_t readChunk = 1 << 20;
  // The extents of a file sorted by logical block, each checked against the
  // device's block count; none when the inode has no extent tree.
  std::optional<std::vector<Extent>> fileExtents(std::uint32_t inode);
  // Fills `buffer` with the file's bytes from `start`: extents where they map
  // the file, zeros in holes. Throws ShortRead.
  void readRange(const std::vector<Extent>& extents, std::uint64_t start, std::span<std::uint8_t> buffer);
  struct PreparedRead {
    std::uint32_t inode;
    std::uint64_t start;
    std::uint64_t readable;
  };
  PreparedRead prepareRead(const FilePath& path, std::uint64_t offset, bool followSymlinks);
  std::size_t performRead(std::uint32_t inode, std::uint64_t start, std::uint64_t wanted,
                          std::span<std::uint8_t> buffer);
  std::vector<std::uint8_t> readFileFromInode(std::uint32_t inode);
  std::vector<std::uint8_t> readFileBytesFromExtents(std::uint32_t inode, std::uint64_t offset,
                                                     std::uint64_t count);

  // Export.
  // Full names to values, the in-inode area's first.
  Xattrs collectXattrs(const Inode& inode);

  ReadHandle handle_;
  std::uint64_t imageSize_ = 0;
  SuperBlock superBlock_;
  std::unordered_map<std::uint32_t, GroupDescriptor> groupDescriptors_;
  std::unordered_map<std::uint32_t, Inode> inodes_;
  std::map<std::string, std::uint32_t> hardlinks_;
  OwnedTree tree_;
};

}  // namespace VantrelEXT4::EXT4
