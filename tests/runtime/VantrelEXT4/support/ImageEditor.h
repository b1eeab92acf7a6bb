// Reads and rewrites the records of an image file in place, to make the
// damaged and hostile images that no formatter writes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelEXT4/LittleEndian.h"
#include "VantrelEXT4/Types.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ext4test {

class ImageEditor {
 public:
  explicit ImageEditor(const std::filesystem::path& image);

  VantrelEXT4::EXT4::SuperBlock superBlock() { return load<VantrelEXT4::EXT4::SuperBlock>(1024); }
  void setSuperBlock(const VantrelEXT4::EXT4::SuperBlock& superBlock) { store(1024, superBlock); }
  std::uint64_t blockSize() { return superBlock().blockSize(); }

  // Where group g's descriptor and inode n's record are.
  std::uint64_t groupOffset(std::uint32_t group);
  std::uint64_t inodeOffset(std::uint32_t number);
  VantrelEXT4::EXT4::Inode inode(std::uint32_t number) {
    return load<VantrelEXT4::EXT4::Inode>(inodeOffset(number));
  }
  void setInode(std::uint32_t number, const VantrelEXT4::EXT4::Inode& inode) {
    store(inodeOffset(number), inode);
  }

  // Calls `edit` with each entry of a directory block and its name, then
  // writes both back.
  void editDirectoryBlock(std::uint32_t block,
                          const std::function<void(VantrelEXT4::EXT4::DirectoryEntry&, std::string&)>& edit);

  std::vector<std::uint8_t> bytes(std::uint64_t offset, std::size_t count);
  void write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  template <class T>
  T load(std::uint64_t offset) {
    return VantrelEXT4::loadLittleEndian<T>(bytes(offset, sizeof(T)));
  }
  template <class T>
  void store(std::uint64_t offset, const T& value) {
    VantrelEXT4::withUnsafeLittleEndianBytes(
        value, [&](std::span<const std::uint8_t> image) { write(offset, image); });
  }

 private:
  VantrelOS::UniqueDescriptor file_;
};

// An inode's block map holding an extent-tree root: its header, then the
// records (leaves at depth 0, index entries above).
template <class Record>
std::array<std::uint8_t, 60> extentRoot(std::initializer_list<Record> records, std::uint16_t depth = 0) {
  static_assert(sizeof(Record) == 12);
  std::array<std::uint8_t, 60> root{};
  const VantrelEXT4::EXT4::ExtentHeader header{VantrelEXT4::EXT4::ExtentMagic,
                                               static_cast<std::uint16_t>(records.size()), 4, depth, 0};
  std::memcpy(root.data(), &header, sizeof header);
  std::size_t offset = sizeof header;
  for (const Record& record : records) {
    if (offset + sizeof(Record) > root.size())
      throw std::invalid_argument("an inode holds four extent records");
    std::memcpy(root.data() + offset, &record, sizeof(Record));
    offset += sizeof(Record);
  }
  return root;
}

}  // namespace ext4test
