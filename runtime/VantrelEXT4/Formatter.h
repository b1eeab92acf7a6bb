// Writes a new ext4 image file from scratch. While entries are added the
// formatter keeps every inode record and the tree of names in memory and
// streams file contents straight into the image, allocating blocks strictly
// forward; close() then writes the directories, the optional journal, the
// inode tables, the bitmaps, the group descriptors and the superblock.
// One task uses a formatter at a time. Nothing is rolled back after an error:
// the caller abandons the image.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelArchive/ArchiveReader.h"
#include "VantrelArchive/Format.h"
#include "VantrelArchive/ReadableStream.h"
#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/FilePath.h"
#include "VantrelEXT4/FileTimestamps.h"
#include "VantrelEXT4/FileTree.h"
#include "VantrelEXT4/ImageFile.h"
#include "VantrelEXT4/Types.h"
#include "VantrelExtras/ProgressEvent.h"

namespace VantrelEXT4::EXT4 {

class Formatter {
 public:
  class Error;
  using Xattrs = std::map<std::string, std::vector<std::uint8_t>>;

  static constexpr std::uint32_t groupDescriptorSize = 32;
  // The most directories a path may nest (its components); real images stay
  // far below, and deeper paths are refused with pathTooDeep. Hard links
  // are held to it too.
  static constexpr std::size_t maxPathDepth = 1024;

  // Makes the image file at `path` (created when missing, truncated
  // otherwise) `minDiskSize` bytes long and sparse, with the root directory
  // and "/lost+found". Block sizes: 1024, 2048 or 4096.
  Formatter(const FilePath& path, std::uint32_t blockSize, std::uint64_t minDiskSize,
            std::optional<JournalConfig> journal = std::nullopt);
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  std::uint32_t logBlockSize() const { return logBlockSize_; }
  // The image's size in bytes as promised so far (raised by close).
  std::uint64_t size() const { return size_; }
  std::uint32_t blockSize() const { return std::uint32_t{1024} << logBlockSize_; }
  std::uint32_t blocksPerGroup() const { return 8 * blockSize(); }
  std::uint32_t groupsPerDescriptorBlock() const { return blockSize() / groupDescriptorSize; }
  std::uint32_t maxInodesPerGroup() const { return blocksPerGroup(); }
  // Blocks reserved after the superblock for the descriptor table: 32 times
  // what the minimum size needs, fixed when the image is made.
  std::uint32_t groupDescriptorBlocks() const { return groupDescriptorBlocks_; }

  void seek(std::uint32_t block);
  std::uint64_t pos() const { return image_.position(); }
  std::uint32_t currentBlock() const { return static_cast<std::uint32_t>(pos() / blockSize()); }

  const FileTree& tree() const { return tree_; }
  // Inode number n is element n - 1.
  const std::vector<Ptr<Inode>>& inodes() const { return inodes_; }
  const std::vector<BlockRange>& deletedBlocks() const { return deletedBlocks_; }

  // Adds a directory, regular file (its contents read from `buf` in chunks
  // of `fileBuffer`, else of one block) or symbolic link (target `link`) at
  // `path`, making missing parents first. Absent owner and group come from
  // the parent directory. What stands at the path is replaced, whatever its
  // kind, except that a directory over a directory only takes the new mode
  // and owner. With `recursion` (as parents are made) an existing directory
  // is left alone and anything else there is an error.
  void create(const FilePath& path, const std::optional<FilePath>& link, std::uint16_t mode,
              const FileTimestamps& ts = FileTimestamps(), VantrelArchive::ReadableStream* buf = nullptr,
              std::optional<std::uint32_t> uid = std::nullopt,
              std::optional<std::uint32_t> gid = std::nullopt,
              const std::optional<Xattrs>& xattrs = std::nullopt, bool recursion = false,
              std::optional<std::span<std::uint8_t>> fileBuffer = std::nullopt);
  // Makes `link` another name of the inode at `target`.
  void link(const FilePath& link, const FilePath& target);
  // Removes the entry and everything below it, or with `directoryWhiteout`
  // only what is below it. A missing path is no error.
  void unlink(const FilePath& path, bool directoryWhiteout = false);
  // Lays out and writes the filesystem's metadata. Call once, last.
  void close();

  // Layer unpacking (FormatterUnpack.cpp). One image layer's entries go into
  // the tree as they stand in the archive, replacing what earlier layers
  // left at their paths; its whiteouts remove what earlier layers left (never
  // the layer's own entries, wherever the marker stands), and its hard links
  // are made once every other entry is written. A failure at an entry names
  // the entry. Entry data streams from the archive into the
  // image; nothing is extracted anywhere. A stop request is noticed between
  // entries and ends the run with VantrelExtras::CancellationError.
  struct ArchiveTotals {
    // Bytes of the regular files and number of entries with a path.
    std::int64_t size = 0;
    std::int64_t items = 0;
  };
  // Reads every entry of an open reader; the reader is not closed.
  void unpack(VantrelArchive::ArchiveReader& reader, const VantrelExtras::ProgressHandler& progress = {},
              std::stop_token stop = {});
  // Opens one layer file and unpacks it; with a progress handler the totals
  // of a header scan are reported first. Compressed layers (zstd included)
  // are read through libarchive's own filters, with no decompressed copy.
  void unpack(const std::filesystem::path& source, VantrelArchive::Format format,
              VantrelArchive::Filter compression, const VantrelExtras::ProgressHandler& progress = {},
              std::stop_token stop = {});
  // Walks the headers of the archive at `file` without reading entry data.
  static ArchiveTotals scanArchiveHeaders(VantrelArchive::Format format, VantrelArchive::Filter filter,
                                          const std::filesystem::path& file, std::stop_token stop = {});
  // An archive reader over the file that decompresses as it reads.
  static VantrelArchive::ArchiveReader openLayer(VantrelArchive::Format format, VantrelArchive::Filter filter,
                                                 const std::filesystem::path& file);

  // Describes the block range by an extent tree in the inode, writing leaf
  // blocks at the position when the range needs more than four extents.
  Inode writeExtents(Inode inode, BlockRange blocks);

 private:
  // `count` blocks of a file from its logical block `logical`, stored from
  // block `physical` on.
  struct DataRun {
    std::uint32_t logical = 0;
    std::uint32_t physical = 0;
    std::uint32_t count = 0;
  };
  // A regular file as streamed into the image: its length and the runs of
  // blocks that hold data; the blocks between runs are holes.
  struct FileData {
    std::uint64_t size = 0;
    std::vector<DataRun> runs;
  };
  struct ExtentTree {
    Inode inode;
    // The leaf blocks written for the tree, if any.
    std::optional<BlockRange> leafBlocks;
  };
  struct GroupLayout {
    std::uint32_t blockGroups;
    std::uint32_t inodesPerGroup;
  };

  Inode& record(std::uint32_t number);
  void alignToBlock();
  std::uint32_t firstDataBlock() const { return logBlockSize_ == 0 ? 1 : 0; }

  // Entries.
  void createEntry(const FilePath& path, const std::optional<FilePath>& link, std::uint16_t mode,
                   const FileTimestamps& ts, VantrelArchive::ReadableStream* buf,
                   std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                   const std::optional<Xattrs>& xattrs, std::optional<std::span<std::uint8_t>> fileBuffer,
                   const Ptr<FileTreeNode>& parentNode);
  void writeXattrs(Inode& inode, std::uint32_t number, const Xattrs& xattrs);
  // The directory at `directory`, made with its missing parents.
  Ptr<FileTreeNode> makeParents(const FilePath& directory);
  void _unlink(const Ptr<FileTreeNode>& parentNode, const Ptr<FileTreeNode>& node);
  void releaseInode(std::uint32_t number);
  void handOverOwnership(const Ptr<FileTreeNode>& owner);

  // File data and extents.
  FileData streamFileData(VantrelArchive::ReadableStream* stream,
                          std::optional<std::span<std::uint8_t>> fileBuffer);
  // The most extents an inode's tree holds: four leaf blocks under its root.
  std::uint64_t extentCapacity() const { return 4 * (blockSize() / 12 - 1); }
  ExtentTree writeExtentTree(Inode inode, const std::vector<DataRun>& runs);

  // Directories.
  void commit(const Ptr<FileTreeNode>& parent, const Ptr<FileTreeNode>& node);
  void writeDirEntry(const std::string& name, std::uint32_t inode, int& left,
                     std::optional<std::uint32_t> link);
  void finishDirEntryBlock(int& left);

  // Journal; each returns or takes the journal size in blocks.
  std::uint32_t calculateJournalSize(std::optional<std::uint64_t> requestedSize,
                                     std::uint32_t usableBlocks) const;
  std::uint64_t writeJournal(const std::array<std::uint8_t, 16>& filesystemUUID);
  void writeJournalSuperblock(std::uint32_t journalBlocks,
                              const std::array<std::uint8_t, 16>& filesystemUUID);
  void setupJournalInode(std::uint32_t startBlock, std::uint32_t blockCount);
  std::array<std::uint32_t, 17> journalInodeBlockBackup();

  // Closing.
  GroupLayout optimizeBlockGroupLayout(std::uint32_t blocks, std::uint32_t inodes) const;
  std::uint64_t commitInodeTable(std::uint32_t blockGroups, std::uint32_t inodesPerGroup);

  std::uint32_t logBlockSize_;
  std::uint64_t size_;
  std::uint32_t groupDescriptorBlocks_;
  FileTree tree_{2, "/"};
  std::vector<BlockRange> deletedBlocks_;
  ImageFile image_;
  std::vector<Ptr<Inode>> inodes_;
  std::optional<JournalConfig> journalConfig_;
  // Every block an inode has been given (data, attribute block, extent
  // leaves), freed together when its last name goes.
  std::unordered_map<std::uint32_t, std::vector<BlockRange>> blocksOfInode_;
  // The hard-link entries standing for each inode, so that one of them can
  // take over when the entry that owns the inode is removed.
  std::unordered_map<std::uint32_t, std::vector<std::weak_ptr<FileTreeNode>>> hardLinks_;
};

class Formatter::Error : public std::exception {
 public:
  enum class Kind {
    notDirectory,
    notFile,
    notFound,
    alreadyExists,
    maximumLinksExceeded,
    fileTooBig,
    invalidLink,
    invalidName,
    cannotCreateHardlinksToDirTarget,
    cannotTruncateFile,
    cannotCreateSparseFile,
    cannotResizeFS,
    invalidBlockSize,
    journalTooSmall,
    unsupportedFiletype,
    noSpaceForTrailingDEntry,
    insufficientSpaceForGroupDescriptorBlocks,
    pathTooDeep,
  };

  static Error notDirectory(const FilePath& path);
  static Error notFile(const FilePath& path);
  static Error notFound(const FilePath& path);
  static Error alreadyExists(const FilePath& path);
  static Error maximumLinksExceeded(const FilePath& path);
  static Error fileTooBig(std::uint64_t size);
  static Error invalidLink(const FilePath& path);
  static Error invalidName(const std::string& name);
  static Error cannotCreateHardlinksToDirTarget(const FilePath& path);
  static Error cannotTruncateFile(const FilePath& path);
  static Error cannotCreateSparseFile(const FilePath& path);
  static Error cannotResizeFS(std::uint64_t size);
  static Error invalidBlockSize(std::uint32_t size);
  static Error journalTooSmall(std::uint64_t size);
  static Error unsupportedFiletype();
  static Error noSpaceForTrailingDEntry();
  static Error insufficientSpaceForGroupDescriptorBlocks();
  static Error pathTooDeep(const FilePath& path);

  // The same error told of one entry of an image layer: the description
  // starts with the entry's path as the layer names it.
  Error atLayerEntry(const std::string& entry) const;

  Kind kind() const { return kind_; }
  // The path or name the error names, empty for the others.
  const std::string& path() const { return path_; }
  // The size the error names, 0 for the others.
  std::uint64_t number() const { return number_; }

  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static Error withPath(Kind kind, const std::string& path, std::string text);
  static Error withNumber(Kind kind, std::uint64_t number, std::string text);

  Kind kind_;
  std::string path_;
  std::uint64_t number_ = 0;
  std::string text_;
};

// Throws fileTooBig(total) when a regular file of `total` bytes is over the limit.
void checkFileSize(std::uint64_t total);

}  // namespace VantrelEXT4::EXT4
