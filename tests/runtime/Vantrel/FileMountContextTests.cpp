/*
 * Checks how single-file shares become directory shares plus bind mounts. Each test writes real
 * files under a temporary directory and passes mounts to prepare, which yields the file mounts it
 * took over and the transformed mount list. Attached filesystems made from that list then go to
 * mountHoldingDirectories, which fills in the guest paths. Only after that step does ociBindMounts
 * return anything, so the order prepare, attach, mount, bind matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InertAgent.h"
#include "TestSupport.h"
#include "VMTestSupport.h"
#include "Vantrel/FileMountContext.h"

using Vantrel::AttachedFilesystem;
using Vantrel::FileMountContext;
using Vantrel::Mount;

namespace {

class SilentAgent : public vantreltests::InertAgent {
 public:
  // Counted so that a test can show the agent is still open after the holding mounts.
  void close() override { ++closes; }
  int closes = 0;
};

class FileMountContextTest : public testing::Test {
 protected:
  // Two files in one directory are the smallest case in which a holding share can be reused.
  FileMountContextTest() {
    std::filesystem::create_directories(directory_ / "config");
    testsupport::writeFile(directory_ / "config" / "a.conf", "a");
    testsupport::writeFile(directory_ / "config" / "b.conf", "b");
  }
  std::string path(const std::string& relative) const { return (directory_ / relative).string(); }
  testsupport::TemporaryDirectory directory_;
};

TEST_F(FileMountContextTest, TwoFilesOfOneDirectoryShareOneHoldingMount) {
  auto context = FileMountContext::prepare({
      Mount::block("ext4", "/rootfs.ext4", "/"),
      Mount::share(path("config/a.conf"), "/etc/a.conf", {"bind", "ro"}, {"tagged"}),
      Mount::share(path("config/b.conf"), "/etc/b.conf"),
  });
  ASSERT_EQ(context.preparedMounts.size(), 2u);
  const auto& first = context.preparedMounts[0];
  EXPECT_EQ(first.hostFilePath(), path("config/a.conf"));
  EXPECT_EQ(first.containerDestination(), "/etc/a.conf");
  EXPECT_EQ(first.filename(), "a.conf");
  // The tag is a hash of the parent directory, not of the file, which is why a.conf and b.conf end
  // up with the same one.
  EXPECT_EQ(first.tag(), Vantrel::hashFilePath(path("config")));
  // The guest path stays unset until mountHoldingDirectories has run, and the empty bind list at
  // the end of this test follows from that.
  EXPECT_FALSE(first.guestHoldingPath);
  EXPECT_EQ(context.preparedMounts[1].tag(), first.tag());
  EXPECT_EQ(context.holdingDirectoryTags(), std::set<std::string>{first.tag()});

  // The holding share sits where the first file mount was.
  ASSERT_EQ(context.transformedMounts.size(), 2u);
  EXPECT_TRUE(context.transformedMounts[0].isBlock());
  const auto& holding = context.transformedMounts[1];
  EXPECT_EQ(holding.type, "virtiofs");
  EXPECT_EQ(holding.destination, "/.file-mount-holding");
  EXPECT_EQ(std::filesystem::path(holding.source), std::filesystem::canonical(directory_ / "config"));
  // The holding share keeps "ro" from the first file's options but not "bind", which belongs to
  // the later bind mount.
  EXPECT_EQ(holding.options, std::vector<std::string>{"ro"});
  EXPECT_EQ(holding.runtimeOptions(), Mount::RuntimeOptions::virtiofs({"tagged"}));
  EXPECT_TRUE(context.ociBindMounts().empty());
}

TEST_F(FileMountContextTest, BindMountsFollowTheAttachedShares) {
  auto context =
      FileMountContext::prepare({Mount::share(path("config/a.conf"), "/etc/a.conf", {"bind", "ro"})});
  auto allocator = VantrelExtras::Character::blockDeviceTagAllocator();
  std::vector<AttachedFilesystem> attached;
  // Attaching the transformed mounts, not the original ones, gives the holding share the tag by
  // which the prepared mount is looked up.
  for (const auto& mount : context.transformedMounts) attached.emplace_back(mount, *allocator);
  SilentAgent agent;
  context.mountHoldingDirectories(attached, agent);
  EXPECT_EQ(agent.closes, 0);
  const auto tag = context.preparedMounts[0].tag();
  EXPECT_EQ(context.preparedMounts[0].guestHoldingPath, "/run/virtiofs/" + tag);
  auto binds = context.ociBindMounts();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].type, "none");
  EXPECT_EQ(binds[0].source, "/run/virtiofs/" + tag + "/a.conf");
  EXPECT_EQ(binds[0].destination, "/etc/a.conf");
  // One "bind" is put in front of the mount's own options, which are kept as given, so {"bind",
  // "ro"} becomes three entries.
  EXPECT_EQ(binds[0].options, (std::vector<std::string>{"bind", "bind", "ro"}));
  EXPECT_FALSE(binds[0].uidMappings);
  EXPECT_FALSE(binds[0].gidMappings);
}

TEST_F(FileMountContextTest, AMissingShareFailsAfterTheEarlierMountsGotTheirPaths) {
  std::filesystem::create_directories(directory_ / "other");
  testsupport::writeFile(directory_ / "other" / "c.conf", "c");
  auto context = FileMountContext::prepare(
      {Mount::share(path("config/a.conf"), "/a"), Mount::share(path("other/c.conf"), "/c")});
  // Only the first file's tag is attached, so the lookup succeeds for a.conf and fails for c.conf,
  // whose directory hashes to another tag.
  std::vector<AttachedFilesystem> attached{
      AttachedFilesystem("virtiofs", context.preparedMounts[0].tag(), "/x", {})};
  SilentAgent agent;
  EXPECT_VANTREL_ERROR(context.mountHoldingDirectories(attached, agent), notFound,
                       "could not find attached filesystem for file mount " + path("other/c.conf"));
  // Mounts are handled in order and a failure undoes nothing: the first keeps its path and still
  // yields one bind, the second yields none.
  EXPECT_TRUE(context.preparedMounts[0].guestHoldingPath);
  EXPECT_FALSE(context.preparedMounts[1].guestHoldingPath);
  EXPECT_EQ(context.ociBindMounts().size(), 1u);
}

TEST_F(FileMountContextTest, DirectoriesMissingSourcesAndOtherKindsPassThrough) {
  // The block mount names an existing regular file on purpose: being a file is not enough, the
  // mount must also be a share.
  const std::vector<Mount> mounts{
      Mount::share(path("config"), "/etc/config"),
      Mount::share(path("missing.conf"), "/etc/missing.conf"),
      Mount::any("tmpfs", "tmpfs", "/tmp"),
      Mount::block("ext4", path("config/a.conf"), "/a"),
  };
  auto context = FileMountContext::prepare(mounts);
  EXPECT_TRUE(context.preparedMounts.empty());
  EXPECT_EQ(context.transformedMounts, mounts);
}

TEST_F(FileMountContextTest, AFileReachedThroughALinkIsSharedFromTheTargetsDirectory) {
  std::filesystem::create_directories(directory_ / "links");
  std::filesystem::create_symlink(directory_ / "config" / "b.conf", directory_ / "links" / "alias");
  auto context = FileMountContext::prepare({Mount::share(path("links/alias"), "/etc/b.conf")});
  ASSERT_EQ(context.preparedMounts.size(), 1u);
  // The filename comes from the link's target, because the target's directory is what gets shared
  // and it holds no "alias"; hostFilePath keeps the path the caller gave.
  EXPECT_EQ(context.preparedMounts[0].filename(), "b.conf");
  EXPECT_EQ(context.preparedMounts[0].hostFilePath(), path("links/alias"));
  EXPECT_EQ(context.preparedMounts[0].tag(), Vantrel::hashFilePath(path("config")));
}

}  // namespace
