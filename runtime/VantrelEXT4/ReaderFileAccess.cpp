// Paths, directories and file contents of an opened image.
#include <algorithm>
#include <string_view>

#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/LittleEndian.h"
#include "VantrelEXT4/Reader.h"
#include "VantrelExtras/UTF8.h"

namespace VantrelEXT4::EXT4 {

namespace {

// Path walks start at this inode, and ".." never climbs above it.
constexpr std::uint32_t rootInode = 2;
// The longest target a link may have (PATH_MAX less its closing zero): a
// link's size is outside input, and its target is read whole.
constexpr std::uint64_t longestLinkTarget = 4095;
// Shorter link targets live in the inode's block map.
constexpr std::uint64_t inodeLinkLimit = 60;

std::string prefixOf(PathIOError::Kind kind) {
  switch (kind) {
    case PathIOError::Kind::notFound:
      return "no such file or directory: ";
    case PathIOError::Kind::notAFile:
      return "not a regular file: ";
    case PathIOError::Kind::isDirectory:
      return "is a directory: ";
    case PathIOError::Kind::notADirectory:
      return "not a directory: ";
    case PathIOError::Kind::symlinkLoop:
      return "symlink loop while resolving: ";
    case PathIOError::Kind::invalidPath:
      return "invalid path: ";
  }
  // A kind with no case above gets an empty prefix, so its description is the text alone.
  return {};
}

// The names of a path: one leading "/" dropped, split at "/", empty pieces
// dropped.
std::vector<std::string> normalize(std::string_view text) {
  // "." and ".." stay in the result, because resolvePath gives them their meaning. "/" and the
  // empty path both give no names, which resolvePath turns into the root.
  if (text.starts_with('/')) text.remove_prefix(1);
  std::vector<std::string> names;
  while (!text.empty()) {
    // With no slash left, find gives npos and the minimum makes the rest of the text the last
    // name. For "/a//b/" the names are "a" and "b": the piece between the two slashes has length 0
    // and is skipped.
    const std::size_t slash = std::min(text.find('/'), text.size());
    if (slash > 0) names.emplace_back(text.substr(0, slash));
    // Drops the name and its slash. The last name may have no slash after it, so the count is
    // capped at what is left; remove_prefix must not be asked for more.
    text.remove_prefix(std::min(slash + 1, text.size()));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += '/';
    text += names[i];
  }
  return text;
}

}  // namespace

// The description reads the member text_, not the parameter, which has been moved from by then.
// Members are initialised in declaration order, so text_ has to stay declared before description_.
PathIOError::PathIOError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(prefixOf(kind) + text_) {}

// Walks the names one by one from the root, with `current` as the inode reached so far and
// `parents` as the directories passed on the way to it. followSymlinks covers links anywhere in
// the path, not just the last name: when it is false, a link in the middle is entered as a plain
// inode and the next ordinary name fails with notADirectory.
EXT4Reader::ResolvedPath EXT4Reader::resolvePath(const FilePath& path, bool followSymlinks, int maxSymlinks) {
  std::vector<std::string> names = normalize(path.string());
  std::uint32_t current = rootInode;
  std::vector<std::uint32_t> parents;
  int linksFollowed = 0;
  std::size_t i = 0;
  while (i < names.size()) {
    const std::string name = names[i];
    if (name == ".") {
      ++i;
      continue;
    }
    if (name == "..") {
      // At the root ".." stays put. Elsewhere it returns to the directory the walk came through,
      // taken from the stack without reading the directory again.
      if (current != rootInode) {
        if (!parents.empty()) {
          current = parents.back();
          parents.pop_back();
        } else {
          const auto entries = getDirTree(current);
          const auto parent = std::find_if(entries.begin(), entries.end(),
                                           [](const auto& entry) { return entry.first == ".."; });
          if (parent != entries.end()) current = parent->second;
        }
      }
      ++i;
      continue;
    }
    if (!getInode(current).isDirectory()) throw PathIOError::notADirectory(name);
    const auto entries = getDirTree(current);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& candidate) { return candidate.first == name; });
    if (entry == entries.end()) throw PathIOError::notFound(name);
    const std::uint32_t number = entry->second;
    if (followSymlinks && getInode(number).isSymbolicLink()) {
      // The limit counts links over the whole walk, so it also ends a link that leads back to
      // itself. With maxSymlinks 0 the first link already throws. The reported path is the spliced
      // one, with the targets of links followed so far in place.
      if (linksFollowed >= maxSymlinks) throw PathIOError::symlinkLoop(joined(names));
      ++linksFollowed;
      const auto bytes = readFileFromInode(number);
      const std::string target(bytes.begin(), bytes.end());
      if (target.empty() || !VantrelExtras::isValidUTF8(target))
        throw PathIOError::invalidPath("empty symlink target");
      // An absolute target restarts the walk at the root; a relative one
      // takes the link's place among the names still to walk.
      const bool absolute = target.starts_with('/');
      // With names {a, l, c}, i at 1 and l a link to "../b", the new list is {a, .., b, c} and i
      // stays 1: the walk still stands in a, so ".." is taken from there. If l leads to "/x/y",
      // the list is {x, y, c} and the walk starts over.
      std::vector<std::string> spliced;
      if (absolute) {
        current = rootInode;
        parents.clear();
      } else {
        spliced.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i));
      }
      const auto targetNames = normalize(target);
      spliced.insert(spliced.end(), targetNames.begin(), targetNames.end());
      spliced.insert(spliced.end(), names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end());
      // Has to come after the tail was copied, since that copy still uses the link's old index.
      if (absolute) i = 0;
      names = std::move(spliced);
      // i is not advanced: it now stands on the first name of the target, which may itself be a
      // link.
      continue;
    }
    parents.push_back(current);
    current = number;
    ++i;
  }
  return ResolvedPath{current, getInode(current)};
}

// Every failure counts as absence, not just a missing name: a link loop, a file used as a
// directory or a failed read of the image gives false too.
bool EXT4Reader::exists(const FilePath& path, bool followSymlinks) noexcept {
  try {
    resolvePath(path, followSymlinks, defaultMaxSymlinks);
    return true;
  } catch (...) {
    return false;
  }
}

EXT4Reader::Stat EXT4Reader::stat(const FilePath& path, bool followSymlinks) {
  const auto resolved = resolvePath(path, followSymlinks, defaultMaxSymlinks);
  return Stat{resolved.inodeNum, getInode(resolved.inodeNum)};
}

// A link at the end of the path is followed, so a link to a directory lists that directory. Names
// come back in byte order, without "." and "..".
std::vector<std::string> EXT4Reader::listDirectory(const FilePath& path) {
  const auto resolved = resolvePath(path, true, defaultMaxSymlinks);
  if (!getInode(resolved.inodeNum).isDirectory()) throw PathIOError::notADirectory(path.string());
  std::vector<std::string> names;
  for (auto& [name, number] : getDirTree(resolved.inodeNum)) {
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

EXT4Reader::PreparedRead EXT4Reader::prepareRead(const FilePath& path, std::uint64_t offset,
                                                 bool followSymlinks) {
  const auto resolved = resolvePath(path, followSymlinks, defaultMaxSymlinks);
  const Inode inode = getInode(resolved.inodeNum);
  // Directories are tested first so that they get their own error kind; what else is not a regular
  // file, such as a link left unfollowed, ends as notAFile.
  if (inode.isDirectory()) throw PathIOError::isDirectory(path.string());
  if (!inode.isRegularFile()) throw PathIOError::notAFile(path.string());
  // An offset past the end is pulled back to the size, which leaves 0 readable bytes instead of an
  // error and keeps the subtraction below from wrapping. For size 100, offset 30 gives 70 readable
  // bytes and offset 250 gives none.
  const std::uint64_t start = std::min(inode.size(), offset);
  return PreparedRead{resolved.inodeNum, start, inode.size() - start};
}

std::size_t EXT4Reader::readFile(const FilePath& path, std::span<std::uint8_t> buffer, std::uint64_t offset,
                                 bool followSymlinks) {
  const auto prepared = prepareRead(path, offset, followSymlinks);
  if (buffer.empty() || prepared.readable == 0) return 0;
  return performRead(prepared.inode, prepared.start,
                     std::min<std::uint64_t>(prepared.readable, buffer.size()), buffer);
}

std::vector<std::uint8_t> EXT4Reader::readFile(const FilePath& path, std::uint64_t offset,
                                               std::optional<std::uint64_t> count, bool followSymlinks) {
  const auto prepared = prepareRead(path, offset, followSymlinks);
  const std::uint64_t wanted = count ? std::min(prepared.readable, *count) : prepared.readable;
  if (wanted == 0) return {};
  std::vector<std::uint8_t> bytes(wanted);
  // performRead may deliver less than was wanted, so the vector is cut to the bytes that were
  // really read.
  bytes.resize(performRead(prepared.inode, prepared.start, wanted, bytes));
  return bytes;
}

// Gives the file's extents sorted by logical block and checked against the size of the filesystem,
// or nullopt when the inode's block area does not start with an extent header. readRange depends
// on both the order and the check.
std::optional<std::vector<EXT4Reader::Extent>> EXT4Reader::fileExtents(std::uint32_t number) {
  const Inode inode = getInode(number);
  if (loadLittleEndian<ExtentHeader>(inode.block).magic != ExtentMagic) return std::nullopt;
  Allowance records(imageBlocks());
  auto extents = extentsOf(inode, records);
  const std::uint64_t blockCount =
      (std::uint64_t{superBlock_.blocksCountHigh} << 32) | superBlock_.blocksCountLow;
  for (const Extent& extent : extents) {
    std::optional<std::uint64_t> outside;
    if (extent.start >= blockCount) {
      // The test uses the last block of the run, not the one after it, so a run may end exactly at
      // the end of the filesystem. With 1000 blocks, start 990 and length 10 pass (last block
      // 999), while length 20 is refused and reports block 1009.
      outside = extent.start;
    } else if (extent.length > 0 && std::uint64_t{extent.start} + extent.length - 1 >= blockCount) {
      outside = std::uint64_t{extent.start} + extent.length - 1;
    }
    if (outside)
      throw PathIOError::invalidPath("block address " + std::to_string(*outside) +
                                     " exceeds device bounds (" + std::to_string(blockCount) + " blocks)");
  }
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.logical < b.logical; });
  return extents;
}

// Fills the buffer with file bytes from `start` on. The extents must be sorted by logical block,
// because the loop stops at the first one beyond the range. A read that fails or comes up short
// leaves by ShortRead, which carries the bytes delivered so far, so callers can keep a partial
// result.
void EXT4Reader::readRange(const std::vector<Extent>& extents, std::uint64_t start,
                           std::span<std::uint8_t> buffer) {
  std::fill(buffer.begin(), buffer.end(), 0);
  // Being 64 bits wide, this makes the block-to-byte products below 64-bit as well.
  const std::uint64_t size = blockSize();
  const std::uint64_t end = start + buffer.size();
  std::uint64_t position = start;
  for (const Extent& extent : extents) {
    const std::uint64_t extentStart = extent.logical * size;
    const std::uint64_t extentEnd = extentStart + extent.length * size;
    if (extentEnd <= position) continue;
    if (extentStart >= end) break;
    // A hole before the extent is already zeros; so is an unwritten extent.
    position = std::max(position, extentStart);
    const std::uint64_t stop = std::min(extentEnd, end);
    if (!extent.initialized) {
      position = stop;
      continue;
    }
    // With 4096-byte blocks, a read of 4000 bytes from 5000 meets an extent at logical block 1,
    // physical block 100. It starts 904 bytes into the extent, so the seek goes to 409600 + 904 =
    // 410504, and `began` is 100.
    const std::uint64_t physical = extent.start * size + (position - extentStart);
    const auto began = static_cast<std::uint32_t>(physical / size);
    handle_.seek(physical);
    while (position < stop) {
      const std::size_t chunk = std::min<std::uint64_t>(stop - position, readChunk);
      std::size_t count = 0;
      try {
        count = handle_.read(buffer.subspan(position - start, chunk));
      } catch (...) {
        // position has not moved for the failed chunk, so delivered counts the earlier bytes
        // alone, zeros from holes included.
        throw ShortRead{position - start, began, std::current_exception()};
      }
      position += count;
      if (count < chunk) throw ShortRead{position - start, began, nullptr};
    }
  }
}

std::size_t EXT4Reader::performRead(std::uint32_t inode, std::uint64_t start, std::uint64_t wanted,
                                    std::span<std::uint8_t> buffer) {
  if (wanted == 0) return 0;
  const auto extents = fileExtents(inode);
  if (!extents) return 0;
  const std::size_t count = std::min<std::uint64_t>(buffer.size(), wanted);
  if (count == 0) return 0;
  try {
    readRange(*extents, start, buffer.first(count));
    return count;
  } catch (const ShortRead& stopped) {
    // Bytes already delivered win over the error: the caller gets a short count. The exception
    // goes on only when nothing was delivered, and an early end of the image without an exception
    // gives the count, even 0.
    if (stopped.delivered > 0 || !stopped.cause) return stopped.delivered;
    std::rethrow_exception(stopped.cause);
  }
}

std::vector<std::uint8_t> EXT4Reader::readFileFromInode(std::uint32_t number) {
  const Inode inode = getInode(number);
  // Lets through regular files (0x8000) and links (0xA000), which differ only in the bit the mask
  // leaves out: 0xA1FF & 0xD000 is 0x8000, while a directory's 0x41ED gives 0x4000.
  if ((inode.mode & 0xD000) != 0x8000) return {};
  const std::uint64_t size = inode.size();
  if (size == 0) return {};
  if (size > longestLinkTarget)
    throw PathIOError::invalidPath("symlink target of inode " + std::to_string(number) + " is longer than " +
                                   std::to_string(longestLinkTarget) + " bytes");
  // A 59-byte target is copied from the inode itself; one of 60 bytes or more is read through the
  // extents.
  if (inode.isSymbolicLink() && size < inodeLinkLimit)
    return std::vector<std::uint8_t>(inode.block.begin(),
                                     inode.block.begin() + static_cast<std::ptrdiff_t>(size));
  return readFileBytesFromExtents(number, 0, size);
}

// Differs from performRead when the image ends before the first byte: that is an error here, not
// an empty result.
std::vector<std::uint8_t> EXT4Reader::readFileBytesFromExtents(std::uint32_t inode, std::uint64_t offset,
                                                               std::uint64_t count) {
  if (count == 0) return {};
  const auto extents = fileExtents(inode);
  if (!extents || extents->empty()) return {};
  std::vector<std::uint8_t> bytes(count);
  try {
    readRange(*extents, offset, bytes);
  } catch (const ShortRead& stopped) {
    if (stopped.delivered > 0) {
      bytes.resize(stopped.delivered);
    } else if (stopped.cause) {
      std::rethrow_exception(stopped.cause);
    } else {
      throw Error::couldNotReadBlock(stopped.block);
    }
  }
  return bytes;
}

}  // namespace VantrelEXT4::EXT4
