/*
 * Checks how a mount description becomes what a virtual machine monitor is given: a storage
 * attachment in a VZ configuration, or a Cloud Hypervisor disk or file system record. A mount is
 * built by one of four factories, which fix its kind, and configure or the record functions then
 * act on that kind. Option strings travel as key=value text and are parsed only when an attachment
 * or an owner is asked for, so refusals show up there and not in the factory. The fixture gives
 * each test its own temporary directory for image files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/Mount.h"
#include "sandbox/VZError.h"
#include "sandbox/VirtualMachineConfiguration.h"

using Vantrel::Mount;
using Kind = Mount::RuntimeOptions::Kind;

namespace {

class MountTest : public testing::Test {
 protected:
  // Writes 4096 zero bytes and returns the path as a string. A second call with the same name
  // rewrites the same file, so tests that need two distinct disks must pass two names.
  std::string image(const std::string& name = "disk.img") {
    auto path = directory_ / name;
    testsupport::writeFile(path, std::string(4096, '\0'));
    return path.string();
  }
  testsupport::TemporaryDirectory directory_;
};

TEST_F(MountTest, FactoriesChooseTypeAndRuntimeOptions) {
  // The arguments are type, source, destination, mount options and runtime options, in that order.
  // The last list ends up in runtimeOptions() and the "ro" list does not, which is why the
  // expected value holds only vzTimeout=1.
  auto block = Mount::block("ext4", "/img", "/data", {"ro"}, {"vzTimeout=1"});
  EXPECT_EQ(block.type, "ext4");
  EXPECT_EQ(block.runtimeOptions(), Mount::RuntimeOptions::virtioblk({"vzTimeout=1"}));
  EXPECT_TRUE(block.isBlock());

  auto share = Mount::share("/dir", "/mnt", {"ro"}, {"x"});
  EXPECT_EQ(share.type, "virtiofs");
  EXPECT_EQ(share.runtimeOptions().kind(), Kind::virtiofs);
  EXPECT_FALSE(share.isBlock());

  auto any = Mount::any("tmpfs", "tmpfs", "/tmp");
  EXPECT_EQ(any.runtimeOptions().kind(), Kind::any);

  // The volume's name is stored as the source, and "rw" stays out of the runtime options, which
  // are empty for this kind.
  auto shared = Mount::sharedMount("volume", "/vol", {"rw"});
  EXPECT_EQ(shared.type, "none");
  EXPECT_EQ(shared.source, "volume");
  EXPECT_EQ(shared.runtimeOptions().kind(), Kind::shared);
  EXPECT_TRUE(shared.runtimeOptions().options().empty());
}

TEST_F(MountTest, TagIsThirtySixHexDigitsOfTheResolvedPath) {
  const auto dir = directory_ / "shared";
  std::filesystem::create_directory(dir);
  // The link and the directory have different path texts but one target, so equal tags show that
  // links are resolved before hashing.
  std::filesystem::create_directory_symlink(dir, directory_ / "link");
  const auto tag = Vantrel::hashFilePath(dir.string());
  EXPECT_THAT(tag, testing::MatchesRegex("[0-9a-f]{36}"));
  EXPECT_EQ(Vantrel::hashFilePath((directory_ / "link").string()), tag);
  // A trailing slash must not change the tag either, or one directory could be shared under two
  // tags.
  EXPECT_EQ(Vantrel::hashFilePath(dir.string() + "/"), tag);
  EXPECT_EQ(Mount::share(dir.string(), "/x").tagHash(), tag);

  // The working directory belongs to the whole process, so it is put back before the result is
  // compared. While it points at the temporary directory, "shared" resolves to the same directory
  // as dir.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(directory_.path());
  const auto relative = Vantrel::hashFilePath("shared");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, tag);
  EXPECT_NE(Vantrel::hashFilePath("/another/path"), tag);
}

TEST_F(MountTest, DiskImageWithoutOptionsIsCachedAndFsyncAndWritableUnlessReadOnly) {
  sandbox::VZVirtualMachineConfiguration config;
  Mount::block("ext4", image(), "/data").configure(config);
  Mount::block("ext4", image(), "/ro", {"ro"}).configure(config);
  ASSERT_EQ(config.storageDevices.size(), 2u);
  // The configuration holds attachments through a base pointer, and the caching and
  // synchronization modes belong to the disk image type. The assertion below must stay fatal
  // because the lines after it dereference the cast result.
  auto writable = std::dynamic_pointer_cast<sandbox::VZDiskImageStorageDeviceAttachment>(
      config.storageDevices[0].attachment);
  ASSERT_TRUE(writable);
  EXPECT_EQ(writable->cachingMode(), sandbox::VZDiskImageCachingMode::cached);
  EXPECT_EQ(writable->synchronizationMode(), sandbox::VZDiskImageSynchronizationMode::fsync);
  EXPECT_FALSE(writable->isReadOnly());
  EXPECT_TRUE(config.storageDevices[1].attachment->isReadOnly());
}

TEST_F(MountTest, DiskImageOptions) {
  // One row gives the options passed in and both modes expected out. A mode that the options don't
  // set must come out as the default, cached or fsync.
  struct Case {
    std::vector<std::string> options;
    sandbox::VZDiskImageCachingMode caching;
    sandbox::VZDiskImageSynchronizationMode synchronization;
  };
  const std::vector<Case> cases{
      {{"vzDiskImageCachingMode=uncached"},
       sandbox::VZDiskImageCachingMode::uncached,
       sandbox::VZDiskImageSynchronizationMode::fsync},
      {{"vzDiskImageCachingMode=automatic", "vzDiskImageSynchronizationMode=none"},
       sandbox::VZDiskImageCachingMode::automatic,
       sandbox::VZDiskImageSynchronizationMode::none},
      // Ignored without a word: no "=", an empty value, three pieces.
      {{"noequals", "vzDiskImageCachingMode=", "a=b=c"},
       sandbox::VZDiskImageCachingMode::cached,
       sandbox::VZDiskImageSynchronizationMode::fsync},
      // Two "=" in a row still give a key and a value.
      {{"vzDiskImageSynchronizationMode==full"},
       sandbox::VZDiskImageCachingMode::cached,
       sandbox::VZDiskImageSynchronizationMode::full},
      // A later option replaces an earlier one.
      {{"vzDiskImageCachingMode=uncached", "vzDiskImageCachingMode=cached"},
       sandbox::VZDiskImageCachingMode::cached,
       sandbox::VZDiskImageSynchronizationMode::fsync},
  };
  for (const auto& c : cases) {
    // The options go in as the second argument, while the mount's own runtime options stay empty,
    // so the result depends on the row alone.
    auto attachment = Vantrel::mountToVZDiskImageAttachment(Mount::block("ext4", image(), "/d"), c.options);
    EXPECT_EQ(attachment->cachingMode(), c.caching) << testing::PrintToString(c.options);
    EXPECT_EQ(attachment->synchronizationMode(), c.synchronization) << testing::PrintToString(c.options);
  }
}

TEST_F(MountTest, NetworkBlockDeviceOptions) {
  auto mount = Mount::block("ext4", "nbd://127.0.0.1:10809/export", "/d", {"ro"});
  auto defaults = Vantrel::mountToVZNetworkBlockDeviceAttachment(mount, {});
  // With no options the network device gets a timeout of 5.0 and full synchronization, unlike a
  // disk image, which defaults to fsync. The read-only flag comes from the mount's "ro" and not
  // from the attachment options.
  EXPECT_EQ(defaults->timeout(), 5.0);
  EXPECT_EQ(defaults->synchronizationMode(), sandbox::VZDiskSynchronizationMode::full);
  EXPECT_TRUE(defaults->isForcedReadOnly());

  auto tuned = Vantrel::mountToVZNetworkBlockDeviceAttachment(
      mount, {"vzTimeout=2.5", "vzSynchronizationMode=none", "vzSynchronizationMode=full"});
  // The timeout is parsed as a fraction, not a whole number. Of the two synchronization values,
  // the later one, full, is kept.
  EXPECT_EQ(tuned->timeout(), 2.5);
  EXPECT_EQ(tuned->synchronizationMode(), sandbox::VZDiskSynchronizationMode::full);
}

TEST_F(MountTest, RefusedOptionsNameTheOffendingText) {
  const auto disk = image();
  const std::string nbd = "nbds://host/export";
  struct Case {
    std::string source;
    std::vector<std::string> options;
    std::string message;
  };
  // The source picks the set of known options: vzTimeout is unknown for a disk image and
  // vzDiskImageCachingMode is unknown for an nbds source. Values are case-sensitive, so "Cached"
  // is refused although "cached" is valid, and each message ends with the refused key or value.
  const std::vector<Case> cases{
      {disk,
       {"vzDiskImageCachingMode=Cached"},
       "unknown vzDiskImageCachingMode value for virtio block device: Cached"},
      {disk,
       {"vzDiskImageSynchronizationMode=sometimes"},
       "unknown vzDiskImageSynchronizationMode value for virtio block device: sometimes"},
      {disk, {"vzTimeout=5"}, "unknown vmm option encountered: vzTimeout"},
      {nbd, {"vzDiskImageCachingMode=cached"}, "unknown vmm option encountered: vzDiskImageCachingMode"},
      {nbd, {"vzTimeout=soon"}, "invalid vzTimeout value for NBD device: soon"},
      {nbd, {"vzSynchronizationMode=fsync"}, "unknown vzSynchronizationMode value for NBD device: fsync"},
  };
  for (const auto& c : cases) {
    sandbox::VZVirtualMachineConfiguration config;
    auto mount = Mount::block("ext4", c.source, "/d", {}, c.options);
    EXPECT_VANTREL_ERROR(mount.configure(config), invalidArgument, c.message);
    // A refused option must leave the configuration untouched, so the attachment has to be built
    // before a device is appended.
    EXPECT_TRUE(config.storageDevices.empty()) << c.message;
  }
  sandbox::VZVirtualMachineConfiguration config;
  // The nbd prefix already makes this a network source, so the space in the path is reported as a
  // bad URL and not as a missing image file.
  EXPECT_VANTREL_ERROR(Mount::block("ext4", "nbd://host/bad path", "/d").configure(config), invalidArgument,
                       "invalid NBD URL: nbd://host/bad path");
}

TEST_F(MountTest, AShareOwnerIsAUserAndGroupOfTheAttachmentOptions) {
  EXPECT_EQ(Vantrel::shareOwnerOption(0, 0), "idmap=0:0");
  EXPECT_TRUE(Vantrel::isShareOwnerOption(Vantrel::shareOwnerOption(4242, 4343)));
  EXPECT_FALSE(Vantrel::isShareOwnerOption("ro"));
  using Owner = std::pair<std::uint32_t, std::uint32_t>;
  // An absent owner is nullopt, which differs from 0:0, a real owner. Unrelated options are
  // skipped, a repeated identical owner is accepted, and 4294967295 is the largest value 32 bits
  // can hold.
  const struct {
    std::vector<std::string> options;
    std::optional<Owner> owner;
  } owners[] = {
      {{}, std::nullopt},
      {{"ro", "x=1"}, std::nullopt},
      {{"idmap=4242:4343"}, Owner{4242, 4343}},
      {{"idmap=0:0", "idmap=0:0"}, Owner{0, 0}},
      {{"idmap=4294967295:1"}, Owner{4294967295u, 1}},
  };
  for (const auto& c : owners)
    EXPECT_EQ(Mount::share("/dir", "/mnt", {}, c.options).shareOwner(), c.owner)
        << testing::PrintToString(c.options);
  // The guest's options do not name the owner, nor does any other kind.
  EXPECT_EQ(Mount::share("/dir", "/mnt", {"idmap=1:1"}).shareOwner(), std::nullopt);
  EXPECT_EQ(Mount::block("ext4", "/img", "/d", {}, {"idmap=1:1"}).shareOwner(), std::nullopt);

  // Both halves must be plain decimal numbers that fit 32 bits: an empty half, a sign, a space, a
  // letter or a third part is refused. 4294967296 is one past the limit and must not wrap round to
  // 0.
  for (const std::string bad : {"idmap=", "idmap=1", "idmap=:1", "idmap=1:", "idmap=a:1", "idmap=1:2:3",
                                "idmap=-1:2", "idmap=4294967296:1", "idmap= 1:2"})
    EXPECT_VANTREL_ERROR(Mount::share("/dir", "/mnt", {}, {bad}).shareOwner(), invalidArgument,
                         "the share option " + bad + " does not name a user and group as <uid>:<gid>");
  // Two different owners are a conflict, so here the later option does not replace the earlier one
  // as it does for disk image options.
  EXPECT_VANTREL_ERROR(Mount::share("/dir", "/mnt", {}, {"idmap=1:1", "idmap=2:2"}).shareOwner(),
                       invalidArgument, "the share of /dir names two owners");
}

TEST_F(MountTest, BlockSourceKindFollowsCaseSensitivePrefixes) {
  EXPECT_TRUE(Vantrel::isNetworkBlockDeviceSource("nbd+unix:///export?socket=/tmp/s"));
  EXPECT_TRUE(Vantrel::isNetworkBlockDeviceSource("nbds://host/export"));
  EXPECT_TRUE(Vantrel::isNetworkBlockDeviceSource("nbds+unix:///e?socket=/s"));
  EXPECT_FALSE(Vantrel::isNetworkBlockDeviceSource("NBD://host/export"));
  EXPECT_FALSE(Vantrel::isNetworkBlockDeviceSource("/images/nbd://x"));

  // An upper-case prefix is a disk image path, which does not exist here.
  sandbox::VZVirtualMachineConfiguration config;
  EXPECT_THROW(Mount::block("ext4", "NBD://host/export", "/d").configure(config), sandbox::VZError);
}

TEST_F(MountTest, OnlyBlockMountsConfigureADeviceAtTheEnd) {
  sandbox::VZVirtualMachineConfiguration config;
  Mount::block("ext4", image("first.img"), "/a").configure(config);
  // These three kinds accept configure without an error but add no storage device, so the count
  // below is still 1.
  for (const auto& mount : {Mount::share(directory_.path().string(), "/s"),
                            Mount::any("tmpfs", "tmpfs", "/t"), Mount::sharedMount("v", "/v")})
    mount.configure(config);
  ASSERT_EQ(config.storageDevices.size(), 1u);
  Mount::block("ext4", image("second.img"), "/b").configure(config);
  ASSERT_EQ(config.storageDevices.size(), 2u);
  auto last = std::dynamic_pointer_cast<sandbox::VZDiskImageStorageDeviceAttachment>(
      config.storageDevices.back().attachment);
  // New devices go to the end, so devices keep the order in which the mounts were configured.
  EXPECT_EQ(last->url(), directory_ / "second.img");
}

TEST_F(MountTest, CloneCopiesTheSourceFile) {
  auto original = Mount::block("ext4", image(), "/data", {"ro"});
  // Replaces the zeros with text that can be recognised in the copy.
  testsupport::writeFile(original.source, "the disk");
  auto copy = original.clone(directory_ / "copy.img");
  EXPECT_EQ(copy.source, (directory_ / "copy.img").string());
  EXPECT_EQ(copy.destination, "/data");
  EXPECT_EQ(copy.runtimeOptions(), original.runtimeOptions());
  EXPECT_EQ(testsupport::readFile(copy.source), "the disk");
  // A missing source surfaces as the standard library's file system error and not as the project's
  // own error type.
  EXPECT_THROW(Mount::block("ext4", (directory_ / "missing").string(), "/").clone(directory_ / "x"),
               std::filesystem::filesystem_error);
}

}  // namespace

namespace {

TEST(MountMonitorRecords, EachKindGivesItsOwnRecordOnly) {
  const auto readOnly = Mount::block("ext4", "/images/rootfs.ext4", "/", {"ro"}, {"vzTimeout=1"});
  // The expected record sets only these four fields and leaves the others at their defaults. The
  // vzTimeout option given above therefore must not reach it.
  CloudHypervisor::DiskConfig disk;
  disk.path = "/images/rootfs.ext4";
  disk.readonly = true;
  disk.id = "disk0";
  disk.imageType = CloudHypervisor::ImageType::raw;
  EXPECT_EQ(readOnly.chDiskConfig("disk0"), disk);
  EXPECT_EQ(readOnly.chFsConfig("tag", "/run/fs.sock", "fs0"), std::nullopt);
  // A mount without "ro" gives a writable disk. The path need not exist, since making the record
  // does not open the file.
  EXPECT_EQ(Mount::block("ext4", "/w.ext4", "/data").chDiskConfig("d")->readonly, false);

  const auto share = Mount::share("/home/me/src", "/src", {"ro"});
  // Tag, socket and id are exactly what the caller passes in. The share's "ro" has no counterpart
  // in the expected record.
  CloudHypervisor::FsConfig fs;
  fs.tag = "tag";
  fs.socket = "/run/fs.sock";
  fs.id = "fs0";
  EXPECT_EQ(share.chFsConfig("tag", "/run/fs.sock", "fs0"), fs);
  EXPECT_EQ(share.chDiskConfig("disk0"), std::nullopt);

  for (const auto& other : {Mount::any("tmpfs", "tmpfs", "/tmp"), Mount::sharedMount("volume", "/vol")}) {
    EXPECT_EQ(other.chDiskConfig("d"), std::nullopt) << other.type;
    EXPECT_EQ(other.chFsConfig("t", "/s", "f"), std::nullopt) << other.type;
  }
}

}  // namespace
