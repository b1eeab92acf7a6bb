// An image's space is the file's as soon as it is written: its few blocks
// lie scattered over its whole size, and when their allocation was left to
// the kernel's writeback, several images written back at once failed there
// with ENOSPC on a disk with plenty free, and the written data was lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "TemporaryDirectories.h"
#include "TestSupport.h"
#include "VantrelEXT4/ImageFile.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace {

namespace fs = std::filesystem;

struct Extents {
  std::size_t count = 0;
  std::size_t awaitingAllocation = 0;
};

// The file's extents as the filesystem has them now, without a sync first;
// none when the filesystem cannot tell.
std::optional<Extents> extentsOf(const fs::path& path) {
  const VantrelOS::UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  constexpr std::size_t batch = 512;
  std::vector<std::uint8_t> storage(sizeof(fiemap) + batch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  Extents extents;
  std::uint64_t start = 0;
  for (;;) {
    std::memset(storage.data(), 0, storage.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = batch;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0) return std::nullopt;
    if (map->fm_mapped_extents == 0) return extents;
    for (std::uint32_t index = 0; index < map->fm_mapped_extents; ++index) {
      const auto& extent = map->fm_extents[index];
      ++extents.count;
      if (extent.fe_flags & FIEMAP_EXTENT_DELALLOC) ++extents.awaitingAllocation;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) return extents;
      start = extent.fe_logical + extent.fe_length;
    }
  }
}

TEST(ImageSpace, EveryWrittenBlockIsAllocatedAsItIsWritten) {
  // Images live on a disk; /tmp may be a tmpfs.
  const testsupport::TemporaryDirectoryOutsideTmp work;
  const auto path = work / "image.ext4";
  VantrelOS::UniqueDescriptor descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(descriptor.valid());
  VantrelEXT4::ImageFile image(std::move(descriptor));
  // A few blocks 128 MiB apart, as an image's group metadata lies, and its end.
  image.extend(64ull << 30);
  const std::vector<std::uint8_t> block(4096, 0xa5);
  for (std::uint64_t group = 0; group < 16; ++group) {
    image.seek(group << 27);
    image.write(block);
  }
  image.flush();
  // Asked while the image is still open: nothing has started its writeback.
  const auto extents = extentsOf(path);
  if (!extents) GTEST_SKIP() << "the filesystem of " << work.path() << " does not map its files' extents";
  EXPECT_GE(extents->count, 1u);
  EXPECT_EQ(extents->awaitingAllocation, 0u) << "of " << extents->count << " extents";
}

}  // namespace
