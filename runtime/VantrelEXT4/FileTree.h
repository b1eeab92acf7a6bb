// The tree of names of an image: one node per directory entry, shared by the
// formatter (which builds it as entries are added) and the reader (which
// builds it from an image).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelEXT4/FilePath.h"
#include "VantrelEXT4/OrderedMap.h"

namespace VantrelEXT4::EXT4 {

// A shared, mutable box: every holder sees and changes the same value.
template <class T>
using Ptr = std::shared_ptr<T>;

// Filesystem blocks start to end - 1.
struct BlockRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  std::uint32_t count() const { return end - start; }
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

class FileTree {
 public:
  struct FileTreeNode {
    FileTreeNode(std::uint32_t inode, std::string name, std::weak_ptr<FileTreeNode> parent = {})
        : inode(inode), name(std::move(name)), parent(std::move(parent)) {}

    // The inode the entry names. A hard-link entry names the inode it stands
    // for (as `link` does), so whoever reads an entry's inode reaches the real one.
    const std::uint32_t inode;
    // One path component ("/" for the formatter's root).
    const std::string name;
    OrderedMap<Ptr<FileTreeNode>> childrenByName;
    // The blocks of the entry's data or directory; absent for hard-link entries.
    std::optional<BlockRange> blocks;
    // Further block ranges (the reader's extents after the first).
    std::optional<std::vector<BlockRange>> additionalBlocks;
    // Set only on hard-link entries: the inode number the entry stands for.
    std::optional<std::uint32_t> link;
    std::weak_ptr<FileTreeNode> parent;
  };

  FileTree(std::uint32_t inode, std::string name)
      : root(std::make_shared<FileTreeNode>(inode, std::move(name))) {}

  // The node at the path, following names exactly ("." and ".." are plain
  // names; hard-link entries are not followed); the root for "/" and "".
  Ptr<FileTreeNode> lookup(const FilePath& path) const;

  Ptr<FileTreeNode> root;
};

using FileTreeNode = FileTree::FileTreeNode;

}  // namespace VantrelEXT4::EXT4
