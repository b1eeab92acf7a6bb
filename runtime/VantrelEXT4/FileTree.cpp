/*
 * Walks from the root one component at a time and gives a null pointer at the first name that the
 * current node has no child for.
 */
#include "VantrelEXT4/FileTree.h"

namespace VantrelEXT4::EXT4 {

Ptr<FileTreeNode> FileTree::lookup(const FilePath& path) const {
  auto components = path.items();
  auto first = components.begin();
  if (first != components.end() && *first == "/") ++first;
  Ptr<FileTreeNode> node = root;
  for (auto component = first; component != components.end(); ++component) {
    const auto* child = node->childrenByName.find(*component);
    if (!child) return nullptr;
    node = *child;
  }
  return node;
}

}  // namespace VantrelEXT4::EXT4
