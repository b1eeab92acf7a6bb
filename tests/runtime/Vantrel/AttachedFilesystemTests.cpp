/*
 * Checks how a mount turns into the source, type, destination and options seen by the guest. Block
 * mounts take a device letter from the allocator passed in, shares get a tag derived from their
 * path, and other mounts keep their source.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Vantrel/AttachedFilesystem.h"

using Vantrel::AttachedFilesystem;
using Vantrel::Mount;

TEST(AttachedFilesystemTest, BlockMountsTakeTheLowestFreeLetter) {
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  std::vector<std::string> sources;
  for (int i = 0; i < 3; ++i)
    sources.push_back(AttachedFilesystem(Mount::block("ext4", "/img", "/d"), *allocator).source);
  EXPECT_EQ(sources, (std::vector<std::string>{"/dev/vda", "/dev/vdb", "/dev/vdc"}));
  // A released letter is handed out again before any higher one, so b comes back and the next
  // mount gets d.
  allocator->release('b');
  EXPECT_EQ(AttachedFilesystem(Mount::block("ext4", "/img", "/d"), *allocator).source, "/dev/vdb");
  EXPECT_EQ(AttachedFilesystem(Mount::block("ext4", "/img", "/d"), *allocator).source, "/dev/vdd");
}

TEST(AttachedFilesystemTest, TheTwentySeventhBlockDeviceFails) {
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  const auto mount = Mount::block("ext4", "/img", "/d", {"ro"});
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    // The value goes at the end of each round but its letter stays taken, so after z none is left
    // for a twenty-seventh mount. Giving letters back is up to whoever holds the allocator.
    AttachedFilesystem attached(mount, *allocator);
    EXPECT_EQ(attached.source, std::string("/dev/vd") + letter);
    EXPECT_EQ(attached.options, std::vector<std::string>{"ro"});
  }
  EXPECT_THROW(AttachedFilesystem(mount, *allocator), VantrelExtras::AllocatorError);
}

TEST(AttachedFilesystemTest, SharesAreSeenByTagAndOtherMountsKeepTheirSource) {
  testsupport::TemporaryDirectory directory;
  const auto shared = directory / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory_symlink(shared, directory / "link");
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();

  AttachedFilesystem direct(Mount::share(shared.string(), "/mnt/a"), *allocator);
  AttachedFilesystem throughLink(Mount::share((directory / "link").string(), "/mnt/b"), *allocator);
  // Links are resolved before the path is hashed, so the same directory gets the same tag by
  // either route.
  EXPECT_EQ(direct.source, Vantrel::hashFilePath(shared.string()));
  EXPECT_EQ(throughLink.source, direct.source);
  EXPECT_EQ(direct.type, "virtiofs");
  EXPECT_EQ(direct.destination, "/mnt/a");

  AttachedFilesystem tmpfs(Mount::any("tmpfs", "tmpfs", "/tmp", {"size=1m"}), *allocator);
  EXPECT_EQ(tmpfs, AttachedFilesystem("tmpfs", "tmpfs", "/tmp", {"size=1m"}));
  AttachedFilesystem volume(Mount::sharedMount("data", "/data"), *allocator);
  EXPECT_EQ(volume.source, "data");
  // None of them took a letter.
  EXPECT_EQ(AttachedFilesystem(Mount::block("ext4", "/img", "/d"), *allocator).source, "/dev/vda");
}
