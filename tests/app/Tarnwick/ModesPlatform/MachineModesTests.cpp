// `narvo machine` against the real platform: a machine created, listed,
// reconfigured, stopped and deleted, and the usage and failure lines.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "NarvoPlatform.h"

namespace machinemodestests {

// Takes one machine through its life with a separate `narvo machine` call for each step, and after
// a change reads the tab-separated list again to see that it took effect. The steps build on each
// other: `set` and `stop` need the machine that `create` made, and the empty list at the end needs
// the delete. Two refused calls check the failure status and the start of the message.
class MachineModes : public narvoplatform::NarvoPlatform {};

TEST_F(MachineModes, AMachinesLifeFromTheCommandLine) {
  push("narvo/box:v1");
  const auto image = reference("narvo/box:v1");
  startPlatform();

  const auto none = narvo({"machine"});
  EXPECT_EQ(none.exitStatus, 0) << describe(none);
  EXPECT_EQ(none.standardOutput, "");

  const auto created = narvo({"machine", "create", image, "dev", "ignored"});
  ASSERT_EQ(created.exitStatus, 0) << describe(created);
  EXPECT_EQ(created.standardOutput, "Fetching image…\nCreating machine…\nBooting…\nmachine create: ok\n");

  const auto listed = narvo({"machine", "list"});
  EXPECT_EQ(listed.exitStatus, 0) << describe(listed);
  EXPECT_TRUE(RE2::FullMatch(listed.standardOutput,
                             "dev\trunning\t" + RE2::QuoteMeta(image) + "\t[^\t]+\t\\d+cpu\t\n"))
      << listed.standardOutput;

  // The unknown key colour does not make the call fail, while a bad value for a known key does, as
  // the next call shows.
  const auto set = narvo({"machine", "set", "dev", "cpus=1", "memory=1GB", "colour=red"});
  EXPECT_EQ(set.exitStatus, 0) << describe(set);
  EXPECT_EQ(set.standardOutput, "machine set: ok\n");
  // The tabs on both sides make this the whole field, so 11cpu would not pass.
  EXPECT_NE(narvo({"machine"}).standardOutput.find("\t1cpu\t"), std::string::npos);

  const auto badSet = narvo({"machine", "set", "dev", "home-mount=sideways"});
  EXPECT_EQ(badSet.exitStatus, 1);
  EXPECT_TRUE(badSet.standardError.starts_with("machine set failed: ")) << badSet.standardError;

  const auto stopped = narvo({"machine", "stop", "dev"});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  EXPECT_EQ(stopped.standardOutput, "machine stop: ok\n");
  EXPECT_TRUE(narvo({"machine"}).standardOutput.starts_with("dev\tstopped\t"));

  const auto deleted = narvo({"machine", "delete", "dev"});
  EXPECT_EQ(deleted.exitStatus, 0) << describe(deleted);
  EXPECT_EQ(deleted.standardOutput, "machine delete: ok\n");
  EXPECT_EQ(narvo({"machine"}).standardOutput, "");

  const auto ghost = narvo({"machine", "boot", "ghost"});
  EXPECT_EQ(ghost.exitStatus, 1);
  EXPECT_TRUE(ghost.standardError.starts_with("machine boot failed: machine boot ghost: "))
      << ghost.standardError;
}

}  // namespace machinemodestests
