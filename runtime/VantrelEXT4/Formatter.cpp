/*
 * Prepares a new image and moves the write position in it. The constructor checks its sizes, makes
 * the sparse file, fills in ten inode records with the root as number 2, steps past the blocks
 * kept for the superblock and descriptors and creates the first entry. seek() and alignToBlock()
 * turn blocks into byte positions, and record() finds an inode by its number.
 */
#include "VantrelEXT4/Formatter.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <stdexcept>

#include "VantrelEXT4/CheckedIntegers.h"
#include "VantrelOS/POSIXError.h"

namespace VantrelEXT4::EXT4 {

namespace {

// Runs as the constructor's first initializer, before the image file is opened, so a refused size
// leaves an existing file as it was.
std::uint32_t validatedLogBlockSize(std::uint32_t blockSize, std::uint64_t minDiskSize) {
  if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096)
    throw Formatter::Error::invalidBlockSize(blockSize);
  // The image needs at least the one byte that makes its length.
  if (minDiskSize == 0 || minDiskSize / blockSize > UINT32_MAX)
    throw Formatter::Error::cannotResizeFS(minDiskSize);
  return static_cast<std::uint32_t>(std::countr_zero(blockSize)) - 10;
}

// An empty file of `minDiskSize` bytes, all one hole but its last zero byte.
VantrelOS::UniqueDescriptor makeSparseImage(const FilePath& path, std::uint64_t minDiskSize) {
  // This open only makes a missing file; its failure shows when the file is opened again below.
  VantrelOS::UniqueDescriptor created(::open(path.string().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  created.reset();
  auto descriptor = openForWriting(path);
  if (!descriptor) throw Formatter::Error::notFound(path);
  if (::ftruncate(descriptor->get(), 0) != 0) throw Formatter::Error::cannotTruncateFile(path);
  const auto last = static_cast<off_t>(minDiskSize - 1);
  if (::lseek(descriptor->get(), last, SEEK_SET) != last)
    throw Formatter::Error::cannotCreateSparseFile(path);
  const std::uint8_t zero = 0;
  if (::write(descriptor->get(), &zero, 1) != 1) VantrelOS::throwPOSIXError();
  return std::move(*descriptor);
}

std::uint32_t reservedDescriptorBlocks(std::uint64_t size, std::uint32_t blockSize) {
  // With 4096-byte blocks a descriptor block serves 128 groups, so sizes up to 16 GiB give 32
  // blocks and one byte more gives 64.
  const std::uint64_t blocks = (size - 1) / blockSize;
  const std::uint64_t groups = blocks / (8 * std::uint64_t{blockSize});
  return static_cast<std::uint32_t>(32 * (groups / (blockSize / Formatter::groupDescriptorSize) + 1));
}

}  // namespace

Formatter::Formatter(const FilePath& path, std::uint32_t blockSize, std::uint64_t minDiskSize,
                     std::optional<JournalConfig> journal)
    : logBlockSize_(validatedLogBlockSize(blockSize, minDiskSize)),
      size_(minDiskSize),
      groupDescriptorBlocks_(reservedDescriptorBlocks(minDiskSize, blockSize)),
      image_(makeSparseImage(path, minDiskSize)),
      journalConfig_(std::move(journal)) {
  for (std::uint32_t number = 1; number <= 10; ++number)
    inodes_.push_back(std::make_shared<Inode>(number == 2 ? Inode::Root() : Inode()));
  // The superblock's block, then the reserved descriptor blocks; data after them.
  seek(firstDataBlock() + groupDescriptorBlocks_ + 1);
  const auto root = record(2);
  // close() records lost+found as inode 11, so it must be the first entry made after the ten
  // records above.
  create("/lost+found", std::nullopt, Inode::Mode(FileModeFlag::IFDIR, 0700), FileTimestamps(), nullptr,
         std::uint32_t{root.uid} | (std::uint32_t{root.uidHigh} << 16),
         std::uint32_t{root.gid} | (std::uint32_t{root.gidHigh} << 16));
}

void Formatter::seek(std::uint32_t block) {
  image_.seek(checked::product(std::uint64_t{block}, blockSize()));
}

void Formatter::alignToBlock() {
  // Byte 5000 with 4096-byte blocks moves to block 2; a position already on a boundary stays.
  if (pos() % blockSize() != 0) seek(currentBlock() + 1);
}

Inode& Formatter::record(std::uint32_t number) {
  if (number == 0 || number > inodes_.size())
    throw std::logic_error("inode " + std::to_string(number) + " out of range");
  return *inodes_[number - 1];
}

}  // namespace VantrelEXT4::EXT4
