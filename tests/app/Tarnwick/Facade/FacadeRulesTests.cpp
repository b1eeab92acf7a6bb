/*
 * Checks the facade's decisions that can be made from values alone: whether a stop was asked for,
 * how errors are worded, which containers are hidden, which volumes are in use and how unknown
 * kinds are answered. Times, labels, image references and mounts are built by hand and passed in.
 * Of these, only the stop table keeps state between calls: a stamp is written, then used up by the
 * first consume. The other checks call static functions and compare what they return.
 */
#include <gtest/gtest.h>

#include "ContainerResource/ContainerSnapshot.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/ExpectedStops.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace std::chrono_literals;

// The moment of the stop is passed in, so the limit is tested without waiting. The limit itself is
// excluded: 119 seconds still counts and 120 does not.
TEST(ExpectedStopTable, AStopCountsAsAskedForWithin120Seconds) {
  ExpectedStops table;
  const auto stamped = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds after;
    bool expected;
  };
  for (const auto& c : {Case{0s, true}, Case{119s, true}, Case{120s, false}, Case{500s, false}}) {
    // Must be repeated in each round, because consume removes the stamp even when it answers
    // false.
    table.stamp("web", stamped);
    EXPECT_EQ(table.consume("web", stamped + c.after), c.expected) << c.after.count();
    EXPECT_FALSE(table.stampOf("web")) << "the stamp is gone either way";
  }
  EXPECT_FALSE(table.consume("never-stamped", stamped));
  table.stamp("web", stamped - 1000s);
  table.stamp("web", stamped);  // a later stamp replaces the earlier one
  // Measured from the first stamp this would be 1010 seconds and fail; measured from the second it
  // is 10.
  EXPECT_TRUE(table.consume("web", stamped + 10s));
}

TEST(FacadeErrors, WrappingNamesTheCommand) {
  const auto error = std::make_exception_ptr(VantrelError(VantrelError::Code::notFound, "no such thing"));
  const auto first = CLIError::wrap("start ", error);
  const auto second = CLIError::wrap("start ", error);
  EXPECT_EQ(first.command, "start ");
  // The command is used exactly as given, trailing blank included, and ": " is added after it,
  // hence the blank before the colon.
  EXPECT_EQ(first.message, "start : " + describeError(error));
  EXPECT_EQ(first.exitCode, -1);
  // Each wrap makes a new identity, so two reports of the same failure are told apart by id and
  // matched by message.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.message, second.message);
  const auto empty = CLIError::wrap("stop x", std::make_exception_ptr(std::runtime_error("")));
  EXPECT_EQ(empty.message, "stop x: ");
}

TEST(FacadeErrors, FriendlyStartErrorOnlyForAnOldProtocol) {
  const auto friendly = ContainerService::friendlyStartError("failed to decode appRoot in health check");
  ASSERT_TRUE(friendly);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(friendly->rfind(
                "The container daemon that answered speaks an older protocol than Narvo's 1.3.1 client", 0),
            0u);
  EXPECT_NE(friendly->find("Narvo starts its own 1.3.1 platform."), std::string::npos);
  // Linux advice: the install's own uninstall script where it has one, else its files; no macOS tools.
  EXPECT_NE(friendly->find("`uninstall-container.sh -k`"), std::string::npos);
  EXPECT_NE(friendly->find("/usr/local/libexec/container"), std::string::npos);
  EXPECT_EQ(friendly->find("brew"), std::string::npos);
  // Both phrases are needed, in this letter case. The first text lacks the health check, the
  // second lacks the decoding failure, and the third has both but in capitals.
  EXPECT_FALSE(ContainerService::friendlyStartError("failed to decode the reply"));
  EXPECT_FALSE(ContainerService::friendlyStartError("timed out in health check"));
  EXPECT_FALSE(ContainerService::friendlyStartError("Failed to Decode in Health Check"));
}

TEST(ContainerListingRules, HelpersAreHidden) {
  struct Case {
    std::string what;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<std::string> reference;
    bool hidden;
  };
  // The plugin label hides a container only when its value is exactly machine, so Machine stays
  // visible. For the volume browser the label's presence is enough, even with an empty value.
  // Image references work without labels.
  const std::vector<Case> cases{
      {"a machine's backing", std::map<std::string, std::string>{{"com.veduv.container.plugin", "machine"}},
       "a", true},
      {"another letter case", std::map<std::string, std::string>{{"com.veduv.container.plugin", "Machine"}},
       "a", false},
      {"a volume browser with an empty value",
       std::map<std::string, std::string>{{"com.narvo.volume-browser", ""}}, "a", true},
      {"the init image", std::nullopt, "ghcr.io/veduv/vantrel/vminit:0.1", true},
      {"the builder image", std::nullopt, "ghcr.io/veduv/container-builder-shim/builder:1", true},
      {"no labels, no reference", std::nullopt, std::nullopt, false},
      {"an ordinary one", std::map<std::string, std::string>{}, "docker.io/library/alpine:latest", false},
  };
  for (const auto& c : cases) {
    Tarnwick::ContainerRecord record;
    record.configuration.labels = c.labels;
    // A row without a reference leaves the record's image as it was created, which covers a
    // container with no known image.
    if (c.reference) record.configuration.image = Tarnwick::ImageReferenceInfo{c.reference, std::nullopt};
    EXPECT_EQ(ContainerService::isHiddenContainer(record), c.hidden) << c.what;
  }
  EXPECT_TRUE(ContainerService::isHelperImage("x/vantrel/vminit:1"));
  EXPECT_FALSE(ContainerService::isHelperImage("x/vantrel/VMINIT:1"));
}

TEST(VolumeRules, VolumesInUseFromMountSources) {
  using namespace ContainerResource;
  ContainerConfiguration configuration(
      "c", ImageDescription("a", VantrelOCI::Descriptor{}),
      ProcessConfiguration("/bin/sh", {}, {}, "/", false, ProcessConfiguration::User::id(0, 0), {}, {}));
  // The five sources try the edges of the path rule. With two volumes directories in the path the
  // last one counts, giving c. A source directly below volumes gives its own name, data.img. The
  // disk.raw file and the bare volumes directory give nothing.
  configuration.mounts = {Filesystem::block("ext4", "/x/volumes/data/volume.img", "/a", {}),
                          Filesystem::block("ext4", "/a/volumes/b/volumes/c/c.img", "/b", {}),
                          Filesystem::virtiofs("/x/volumes/data.img", "/c", {}),
                          Filesystem::block("ext4", "/x/volumes/raw/disk.raw", "/d", {}),
                          Filesystem::virtiofs("/x/volumes", "/e", {})};
  // The container is stopped, and its volumes still count as used.
  const ContainerSnapshot snapshot(configuration, RuntimeStatus::stopped, {}, std::nullopt);
  EXPECT_EQ(ContainerService::usedVolumeNames({snapshot}), (std::set<std::string>{"data", "c", "data.img"}));
  EXPECT_TRUE(ContainerService::usedVolumeNames({}).empty());
}

TEST(FacadeInspection, UnknownKindsAnswerEmptyWithoutAsking) {
  // Kinds are matched with their letter case, so Container is as unknown as pod or an empty kind.
  for (const std::string kind : {"Container", "pod", ""})
    EXPECT_EQ(ContainerService::inspectRaw(kind, "x"), "{}");
}

}  // namespace
