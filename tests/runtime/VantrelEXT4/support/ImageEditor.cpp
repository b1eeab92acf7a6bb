/*
 * Turns group and inode numbers into byte offsets and does positioned reads and writes there
 * through one open descriptor. The superblock is read again from the image for each offset, so a
 * change made with setSuperBlock moves later lookups. Inode lookup goes through the group
 * descriptor, so it follows edited descriptors too.
 */
#include "ImageEditor.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace ext4test {

using namespace VantrelEXT4::EXT4;

ImageEditor::ImageEditor(const std::filesystem::path& image)
    : file_(::open(image.c_str(), O_RDWR | O_CLOEXEC)) {
  if (!file_.valid()) throw std::system_error(errno, std::generic_category(), "open " + image.string());
}

// The descriptors start in the block after the first data block: with 4096-byte blocks, first data
// block 0 and 32-byte descriptors, group 3 is at 4096 + 96 = 4192.
std::uint64_t ImageEditor::groupOffset(std::uint32_t group) {
  const SuperBlock super = superBlock();
  const std::uint64_t size = (super.featureIncompat & 0x80) != 0 ? super.descSize : 32;
  return (std::uint64_t{super.firstDataBlock} + 1) * super.blockSize() + group * size;
}

// Inode numbers start at 1, so 0 must not be passed. With 8192 inodes per group, 8193 is index 0
// of group 1.
std::uint64_t ImageEditor::inodeOffset(std::uint32_t number) {
  const SuperBlock super = superBlock();
  const auto group = load<GroupDescriptor>(groupOffset((number - 1) / super.inodesPerGroup));
  return std::uint64_t{group.inodeTableLow} * super.blockSize() +
         std::uint64_t{(number - 1) % super.inodesPerGroup} * super.inodeSize;
}

void ImageEditor::editDirectoryBlock(std::uint32_t block,
                                     const std::function<void(DirectoryEntry&, std::string&)>& edit) {
  const std::uint64_t start = std::uint64_t{block} * blockSize();
  for (std::uint64_t offset = 0; offset < blockSize();) {
    auto entry = load<DirectoryEntry>(start + offset);
    // Kept from before the edit, so the walk follows the old record chain even when `edit` changes
    // the length. `edit` must set the name length itself, since the new name's size is not copied
    // into the entry.
    const std::uint16_t recordLength = entry.recordLength;
    // A zero length would keep the loop at the same offset forever.
    if (recordLength < sizeof(DirectoryEntry)) throw std::runtime_error("not a directory block");
    const auto stored = bytes(start + offset + sizeof(DirectoryEntry), entry.nameLength);
    std::string name(stored.begin(), stored.end());
    edit(entry, name);
    if (name.size() > recordLength - sizeof(DirectoryEntry))
      throw std::runtime_error("the new name does not fit");
    store(start + offset, entry);
    write(start + offset + sizeof(DirectoryEntry), std::vector<std::uint8_t>(name.begin(), name.end()));
    offset += recordLength;
  }
}

std::vector<std::uint8_t> ImageEditor::bytes(std::uint64_t offset, std::size_t count) {
  std::vector<std::uint8_t> data(count);
  const ssize_t got = ::pread(file_.get(), data.data(), count, static_cast<off_t>(offset));
  if (got != static_cast<ssize_t>(count)) throw std::runtime_error("short read from the image");
  return data;
}

void ImageEditor::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const ssize_t put = ::pwrite(file_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (put != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write to the image");
}

}  // namespace ext4test
