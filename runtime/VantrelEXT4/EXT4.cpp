/*
 * Builds the EXT4 errors, one factory per kind. A factory composes the message and fills only the
 * detail fields its kind uses, so the others keep the defaults from the header. Equality compares
 * the kind and the detail fields but not the message, so a detail that appears only in the text
 * would not tell two errors apart.
 */
#include "VantrelEXT4/EXT4.h"

namespace VantrelEXT4::EXT4 {

Error Error::notFound(std::string path) {
  // The message must be built before the path is moved into path_, as the move may leave the
  // argument empty.
  Error error(Kind::notFound, "file at path " + path + " not found");
  error.path_ = std::move(path);
  return error;
}

Error Error::couldNotReadSuperBlock(std::string path, std::uint64_t offset, std::int64_t size) {
  Error error(Kind::couldNotReadSuperBlock, "could not read " + std::to_string(size) +
                                                " bytes of superblock from " + path + " at offset " +
                                                std::to_string(offset));
  error.path_ = std::move(path);
  // For this kind number_ is a byte offset, not a block or inode number.
  error.number_ = offset;
  error.size_ = size;
  return error;
}

Error Error::couldNotReadBlock(std::uint32_t block) {
  Error error(Kind::couldNotReadBlock, "could not read block " + std::to_string(block));
  error.number_ = block;
  return error;
}

Error Error::invalidPathEncoding(std::string path) {
  Error error(Kind::invalidPathEncoding,
              "path encoding for '" + path + "' is invalid, must be ascii or utf8");
  error.path_ = std::move(path);
  return error;
}

Error Error::couldNotReadInode(std::uint32_t number) {
  Error error(Kind::couldNotReadInode, "could not read inode " + std::to_string(number));
  error.number_ = number;
  return error;
}

Error Error::couldNotReadGroup(std::uint32_t group) {
  Error error(Kind::couldNotReadGroup, "could not read group descriptor " + std::to_string(group));
  error.number_ = group;
  return error;
}

Error Error::invalidSuperBlock() {
  return Error(Kind::invalidSuperBlock, "not a valid EXT4 superblock");
}

Error Error::deepExtentsUnimplemented() {
  return Error(Kind::deepExtentsUnimplemented, "deep extents are not supported");
}

Error Error::invalidExtents() {
  return Error(Kind::invalidExtents, "extents invalid or corrupted");
}

Error Error::invalidXattrEntry() {
  return Error(Kind::invalidXattrEntry, "invalid extended attribute entry");
}

Error Error::unsupportedFeatures(std::string features) {
  Error error(Kind::unsupportedFeatures, "image filesystem features not supported: " + features);
  // Keeping the list in path_ makes errors that name different features compare unequal.
  error.path_ = std::move(features);
  return error;
}

}  // namespace VantrelEXT4::EXT4
