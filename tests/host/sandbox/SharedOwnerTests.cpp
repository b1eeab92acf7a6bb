// A share with an owner, as the test guest sees and changes it: the owner's
// ids are the same on both sides, every other id is nobody's and cannot be
// given, and a share without an owner beside it stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SandboxHelpers.h"
#include "sandbox/GuestLayout.h"
#include "sandbox/Settings.h"
#include "sandbox/VZError.h"

namespace sharedownertests {

namespace fs = std::filesystem;
using sandbox::VZSharedDirectory;
using sandbox::VZSharedOwner;
using sandboxtests::await;
using sandboxtests::guestCommand;

constexpr uid_t ownerUid = 4242;
constexpr gid_t ownerGid = 4343;
// What the guest's kernel shows for an id it cannot map.
constexpr const char* nobody = "65534";

std::string errorOf(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  }
  return "";
}

// "<uid>:<gid>" of a host file.
std::string hostOwner(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

void makeOwnedFile(const fs::path& path, uid_t uid, gid_t gid) {
  testsupport::writeFile(path, "host\n");
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

class SharedOwnerTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    testsupport::SandboxTest::SetUp();
    if (IsSkipped()) return;
    home_ = fixture_->root() / "home";
    plain_ = fixture_->root() / "plain";
    fs::create_directories(home_);
    fs::create_directories(plain_);
    // Only its owner (or a root it counts for) may enter, as a home.
    ASSERT_EQ(::chown(home_.c_str(), ownerUid, ownerGid), 0);
    fs::permissions(home_, fs::perms::owner_all);
    // A share without an owner is writable for the guest's root only where
    // its unprivileged host ids may write.
    const auto guestRoot = sandbox::Settings::current().guestIds;
    ASSERT_EQ(::chown(plain_.c_str(), guestRoot.uidBase, guestRoot.gidBase), 0);
  }

  sandbox::VZVirtualMachineConfiguration withShares(std::optional<VZSharedOwner> owner) const {
    auto configuration = sandboxtests::guestConfiguration(*fixture_, fixture_->root() / "boot.log");
    sandbox::VZVirtioFileSystemDeviceConfiguration device("virtiofs");
    device.share =
        std::make_shared<sandbox::VZMultipleDirectoryShare>(std::map<std::string, VZSharedDirectory>{
            {"home", VZSharedDirectory(home_, false, owner)}, {"plain", VZSharedDirectory(plain_, false)}});
    configuration.directorySharingDevices.push_back(std::move(device));
    return configuration;
  }

  static std::string inGuest(const std::string& share, const std::string& name) {
    return std::string(sandbox::guestShareRoot) + "/virtiofs/" + share + "/" + name;
  }

  fs::path home_;
  fs::path plain_;
  VantrelOS::SerialQueue queue_{"shared-owner-test"};
};

TEST_F(SharedOwnerTest, TheOwnersIdsAreTheSameOnBothSidesAndNoOtherIdIsMapped) {
  makeOwnedFile(home_ / "mine", ownerUid, ownerGid);
  makeOwnedFile(home_ / "roots", 0, 0);
  makeOwnedFile(home_ / "others", 5555, 5556);
  makeOwnedFile(home_ / "mine-in-roots-group", ownerUid, 0);
  makeOwnedFile(plain_ / "mine", ownerUid, ownerGid);

  sandbox::VZVirtualMachine vm(withShares(VZSharedOwner{ownerUid, ownerGid}), queue_);
  ASSERT_EQ(errorOf(await(queue_, [&](auto done) { vm.start(done); })), "");
  sandboxtests::waitForGuest(vm, queue_);
  const auto guest = [&](const std::string& command) { return guestCommand(vm, queue_, command); };

  // Host to guest.
  const std::string owner = std::to_string(ownerUid) + ":" + std::to_string(ownerGid);
  const std::string nobodys = std::string(nobody) + ":" + nobody;
  const std::vector<std::pair<std::string, std::string>> seen{
      {inGuest("home", ""), owner},
      {inGuest("home", "mine"), owner},
      {inGuest("home", "roots"), nobodys},
      {inGuest("home", "others"), nobodys},
      {inGuest("home", "mine-in-roots-group"), std::to_string(ownerUid) + ":" + nobody},
      {inGuest("plain", "mine"), nobodys},
  };
  for (const auto& [path, expected] : seen) EXPECT_EQ(guest("owner " + path), expected) << path;
  EXPECT_EQ(guest("cat " + inGuest("home", "mine")), "host\n");

  // Guest to host: what the owner's ids make is the owner's; what other ids
  // would make has no host id.
  EXPECT_EQ(guest("write-as 4242 4343 " + inGuest("home", "made") + " hi"), "ok");
  EXPECT_EQ(hostOwner(home_ / "made"), owner);
  EXPECT_EQ(testsupport::readFile(home_ / "made"), "hi");
  EXPECT_THAT(guest("write-as 0 0 " + inGuest("home", "by-root") + " hi"), testing::StartsWith("error "));
  EXPECT_EQ(hostOwner(home_ / "by-root"), "missing");
  EXPECT_EQ(guest("write-as 0 0 " + inGuest("plain", "by-root") + " hi"), "ok");
  const auto guestRoot = sandbox::Settings::current().guestIds;
  EXPECT_EQ(hostOwner(plain_ / "by-root"),
            std::to_string(guestRoot.uidBase) + ":" + std::to_string(guestRoot.gidBase));

  // The guest's root can give a file only the owner's ids, and cannot take
  // one whose owner or group it does not see.
  const struct {
    std::string command;
    bool allowed;
    fs::path file;
    std::string ownerAfter;
  } changes[] = {
      {"chown " + inGuest("home", "made") + " 5555 5556", false, home_ / "made", owner},
      {"chown " + inGuest("home", "made") + " 0 0", false, home_ / "made", owner},
      {"chown " + inGuest("home", "made") + " 4242 5556", false, home_ / "made", owner},
      {"chown " + inGuest("home", "roots") + " 4242 4343", false, home_ / "roots", "0:0"},
      {"chown " + inGuest("home", "mine-in-roots-group") + " 4242 4343", false, home_ / "mine-in-roots-group",
       "4242:0"},
      {"chown " + inGuest("home", "made") + " 4242 4343", true, home_ / "made", owner},
  };
  for (const auto& change : changes) {
    const auto reply = guest(change.command);
    if (change.allowed)
      EXPECT_EQ(reply, "ok") << change.command;
    else
      EXPECT_THAT(reply, testing::StartsWith("error ")) << change.command;
    EXPECT_EQ(hostOwner(change.file), change.ownerAfter) << change.command;
  }
  ASSERT_EQ(errorOf(await(queue_, [&](auto done) { vm.stop(done); })), "");
}

TEST_F(SharedOwnerTest, AnOwnerOutsideTheGuestsIdsIsRefused) {
  const auto count = sandbox::Settings::current().guestIds.count;
  for (const auto& owner : {VZSharedOwner{count, 0}, VZSharedOwner{0, count}}) {
    sandbox::VZVirtualMachine vm(withShares(owner), queue_);
    EXPECT_THAT(errorOf(await(queue_, [&](auto done) { vm.start(done); })),
                testing::HasSubstr("has no ids in the guest"));
  }
}

}  // namespace sharedownertests
