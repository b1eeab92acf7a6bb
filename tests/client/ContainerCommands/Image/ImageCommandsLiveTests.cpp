// The `image` commands as a user runs them: the real `container` program
// against the images service process and a plain-HTTP registry on
// 127.0.0.1, whose images are written for the tests and read back with
// skopeo.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CommandEnvironment.h"
#include "CommandText.h"
#include "RegistryFixture.h"
#include "TestImages.h"
#include "TestSupport.h"
#include "TmuxSession.h"
#include "VantrelOCI/Platform.h"

namespace {

using testsupport::contains;
using testsupport::linesOf;

namespace fs = std::filesystem;
using commandtest::CommandEnvironment;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::describe;
using testsupport::shellQuoted;

// A JSON list of one container per image reference, each made from it.
std::string containersFrom(const std::vector<std::string>& imageReferences) {
  // A recorded snapshot supplies the many fields a container needs, so only the image reference
  // has to be set here.
  const json recorded = json::parse(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  // Starts as an explicit array, because a default JSON value would be written as "null" and not
  // "[]" when no references are given.
  json containers = json::array();
  for (const auto& reference : imageReferences) {
    // A copy for each reference. The containers differ in their image reference only; everything
    // else, identifiers included, is the same in all of them.
    json container = recorded;
    container["configuration"]["image"]["reference"] = reference;
    containers.push_back(std::move(container));
  }
  return containers.dump();
}

// Gives each test its own registry, holding one image as `t:1`, and its own platform configured to
// use that registry. Images reach the platform's store only when a test pulls or loads them. The
// helpers run the real program and return its status and output, so the tests compare what a user
// would see.
class ImageCommands : public ::testing::Test {
 protected:
  static testsupport::RegistryFixture::Options registryOptions() {
    testsupport::RegistryFixture::Options options;
    // Plain HTTP, which is why the pulls and pushes of these tests pass `--scheme http` and skopeo
    // is told not to verify TLS.
    options.tls = false;
    return options;
  }

  void SetUp() override {
    // The requirements come first, before a registry or service has been started.
    NARVO_REQUIRE_PRIVATE_KEYRING();
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(registryOptions());
    // The order matters from here on: `reference` reads the registry's host and port, so the
    // registry has to exist before the image is seeded and before `start` configures the platform
    // with it.
    registry.emplace(registryOptions());
    imagesservicetest::writeImage(layout.path(), "v1");
    commandtest::seed(layout.path(), "v1", reference("t:1"));
    start();
  }

  // The platform afresh, its API server answering container listings with these.
  void start(const std::vector<std::string>& containerLists = {}) {
    // The old environment is gone before the new one is made, so two never run side by side. A
    // test that calls this again should do so before pulling, since the images belong to the
    // environment it replaces.
    platform.reset();
    // The registry domain is what lets the tests write "t:1" for the full reference, and what
    // makes listings leave the host out.
    platform.emplace(CommandEnvironment::Options{.registryDomain = registry->hostAndPort(),
                                                 .containerLists = containerLists});
  }

  // The full form, with the host and port of this run's registry. Commands that print stored
  // references are compared with this, those that print the display form with the short name.
  std::string reference(const std::string& repositoryAndTag) const {
    return registry->hostAndPort() + "/" + repositoryAndTag;
  }

  CommandResult container(const std::vector<std::string>& arguments, const std::string& input = {}) const {
    // The commands run in `scratch`, so a relative name such as "x.tar" on a command line is
    // `scratch / "x.tar"` in the test.
    return platform->container(arguments, input, scratch.path());
  }

  // Pulls without a progress display; the test fails when that fails.
  void pull(const std::string& name) const {
    const auto result = container({"image", "pull", name, "--scheme", "http", "--progress", "none"});
    // An ASSERT leaves only this helper. The test is marked as failed but carries on after the
    // call, so further failures may follow from the first.
    ASSERT_EQ(result.exitStatus, 0) << describe(result);
  }

  std::vector<std::string> listed() const {
    const auto result = container({"image", "list", "--quiet"});
    // EXPECT and not ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(result.exitStatus, 0) << describe(result);
    return linesOf(result.standardOutput);
  }

  json listedJSON() const {
    const auto result = container({"image", "list", "--format", "json"});
    EXPECT_EQ(result.exitStatus, 0) << describe(result);
    return json::parse(result.standardOutput);
  }

  // Unset for the whole test, so a default platform in the developer's environment cannot change
  // which variant is pulled.
  testsupport::ScopedEnvironmentVariable noDefaultPlatform{"CONTAINER_DEFAULT_PLATFORM", std::nullopt};
  // The source image for `seed`. It is written once, and tests push the same "v1" under further
  // names when they need more images.
  testsupport::TemporaryDirectory layout;
  testsupport::TemporaryDirectory scratch;
  // Members are destroyed in reverse order: the platform goes first, while its registry and the
  // directories it used still exist.
  std::optional<testsupport::RegistryFixture> registry;
  std::optional<CommandEnvironment> platform;
};

TEST_F(ImageCommands, PullOnATerminalShowsFetchingThenUnpackingAndPrintsNothing) {
  NARVO_REQUIRE_PROGRAM("tmux");
  const fs::path output = scratch / "stdout";
  const fs::path terminal = scratch / "terminal";
  // The pull waits for a key, so that everything it writes is recorded.
  const std::string script = "read go; " +
                             platform->commandLine({"image", "pull", reference("t:1"), "--scheme", "http"}) +
                             " >" + shellQuoted(output.string()) + "; echo exit=$?; sleep 600";
  // The `read` in the script holds the pull back until a key arrives, and the long sleep keeps the
  // session open afterwards, so that the final screen can still be examined.
  testsupport::TmuxSession screen(120, 30, "sh -c " + shellQuoted(script));
  ASSERT_TRUE(screen.started()) << screen.error();
  // Recording starts while the script is still waiting. It captures the raw bytes, including a
  // progress bar that has been erased from the screen by the time the rows are read.
  ASSERT_EQ(screen.tmux({"pipe-pane", "-t", screen.name(), "-o", "cat >" + shellQuoted(terminal.string())})
                .exitStatus,
            0);
  // This releases the `read`, and the pull begins.
  screen.tmux({"send-keys", "-t", screen.name(), "Enter"});
  ASSERT_TRUE(commandtest::waitForExitLine(screen)) << screen.screenText();

  const auto rows = screen.rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "exit=0"), rows.end()) << screen.screenText();
  // The bar's line is erased when it finishes, and the cursor is back.
  for (const auto& row : rows) EXPECT_FALSE(contains(row, "image")) << screen.screenText();
  EXPECT_TRUE(screen.cursorVisible());
  // The screen shows only the end state, so the order of the two phases has to be checked in the
  // recording.
  const std::string drawn = testsupport::readFile(terminal);
  const auto fetching = drawn.find("[1/2] Fetching image");
  const auto unpacking = drawn.find("[2/2] Unpacking image");
  ASSERT_NE(fetching, std::string::npos) << drawn;
  ASSERT_NE(unpacking, std::string::npos) << drawn;
  EXPECT_LT(fetching, unpacking);
  EXPECT_TRUE(contains(drawn, " blobs")) << drawn;
  // Standard output was redirected to a file, apart from the terminal, so this shows that progress
  // goes to standard error alone.
  EXPECT_EQ(testsupport::readFile(output), "");
  EXPECT_EQ(listed(), std::vector<std::string>{"t:1"});
}

TEST_F(ImageCommands, PullWithoutATerminalWritesPlainLinesAndNoneWritesNothing) {
  const auto plain = container({"image", "pull", reference("t:1"), "--scheme", "http"});
  ASSERT_EQ(plain.exitStatus, 0) << describe(plain);
  EXPECT_EQ(plain.standardOutput, "");
  // Without a terminal there must be no escape sequences, since they would end up as noise in a
  // log file.
  EXPECT_EQ(plain.standardError.find('\x1b'), std::string::npos) << plain.standardError;
  const auto lines = linesOf(plain.standardError);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("[1/2] Fetching image")) << plain.standardError;
  EXPECT_TRUE(lines.back().starts_with("[2/2] Unpacking image")) << plain.standardError;

  // A short reference is completed with the configured registry.
  const auto quiet = container({"image", "pull", "t:1", "--scheme", "http", "--progress", "none"});
  ASSERT_EQ(quiet.exitStatus, 0) << describe(quiet);
  EXPECT_EQ(quiet.standardOutput, "");
  EXPECT_EQ(quiet.standardError, "");
}

TEST_F(ImageCommands, PullRefusals) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--scheme", "HTTP"}, R"(Error: invalidArgument: "unsupported scheme HTTP")"},
      {{"--scheme", "http", "--max-concurrent-downloads", "0"},
       R"(Error: invalidArgument: "maximum number of concurrent downloads must be greater than 0, got 0")"},
      {{"--scheme", "http", "--platform", "linux"}, "Error: invalidArgument: "},
  };
  // Progress is switched off in each case, so the error is the first thing on standard error and a
  // prefix comparison is enough. The last case fixes only the kind of error, not its wording.
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"image", "pull", "t:1", "--progress", "none"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = container(arguments);
    EXPECT_EQ(result.exitStatus, 1) << describe(result);
    EXPECT_TRUE(result.standardError.starts_with(c.error)) << describe(result);
  }
  // Nothing was stored.
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(container({"image", "list"}).standardOutput, "NAME  TAG  DIGEST\n");
  EXPECT_EQ(container({"image", "list", "--format", "json"}).standardOutput, "[]\n");
}

TEST_F(ImageCommands, ListTagInspectAndPushUnderANewTag) {
  pull("t:1");
  // The platform's own images are never listed.
  commandtest::seed(layout.path(), "v1", platform->initImage());
  // The init image is pulled like another image but does not show up in the listing checked below,
  // so only two names are expected there.
  pull(platform->initImage());
  // Sorted by stored reference; quiet shows the display form.
  commandtest::seed(layout.path(), "v1", reference("a/first:1"));
  pull("a/first:1");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a/first:1", "t:1"}));

  const auto tagged = container({"image", "tag", "t:1", "t:2"});
  ASSERT_EQ(tagged.exitStatus, 0) << describe(tagged);
  EXPECT_EQ(tagged.standardOutput, "t:2\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a/first:1", "t:1", "t:2"}));

  const auto table = container({"image", "list"});
  ASSERT_EQ(table.exitStatus, 0) << describe(table);
  const auto rows = linesOf(table.standardOutput);
  // The heading and three images; the indexing below depends on this count.
  ASSERT_EQ(rows.size(), 4u) << table.standardOutput;
  const json records = listedJSON();
  ASSERT_EQ(records.size(), 3u);
  // Record 1 is `t:1`, because the records are sorted by reference and `a/first:1` comes first.
  // The tag `t:2` has the same ID, as tagging adds a name and no new image.
  const std::string id = records.at(1).at("id");
  // Names in their display form, without the configured registry.
  EXPECT_EQ(rows[0], "NAME     TAG  DIGEST");
  // Columns are as wide as their longest cell plus two spaces: "a/first" gives 7 + 2 and "TAG"
  // gives 3 + 2, so the digest starts after 14 characters. The cut at 14 leaves it out.
  EXPECT_EQ(rows[1].substr(0, 14), "a/first  1    ");
  EXPECT_EQ(rows[2], "t        1    " + id.substr(0, 12));
  EXPECT_EQ(rows[3], "t        2    " + id.substr(0, 12));

  const auto verbose = container({"i", "ls", "--verbose"});
  ASSERT_EQ(verbose.exitStatus, 0) << describe(verbose);
  const auto verboseRows = linesOf(verbose.standardOutput);
  ASSERT_EQ(verboseRows.size(), 4u) << verbose.standardOutput;
  EXPECT_TRUE(verboseRows[0].starts_with("NAME")) << verbose.standardOutput;
  EXPECT_TRUE(contains(verboseRows[0], "INDEX DIGEST  OS     ARCH")) << verbose.standardOutput;
  const std::string arch = VantrelOCI::Platform::current().architecture();
  // Row 2 is `t:1`, as in the plain table. The architecture is taken from the host and not written
  // out, so the test holds on different machines.
  EXPECT_TRUE(contains(verboseRows[2], id.substr(0, 12) + "  linux  " + arch)) << verbose.standardOutput;

  const auto conflict = container({"image", "list", "-q", "-v", "--format", "json"});
  EXPECT_EQ(conflict.exitStatus, 1);
  EXPECT_EQ(conflict.standardError,
            "Error: invalidArgument: \"cannot use flag --quiet and --verbose together\"\n");

  // Two names of one image give its record twice; the platform's own image none.
  const auto inspected = container({"image", "inspect", "t:1", reference("t:1"), platform->initImage()});
  ASSERT_EQ(inspected.exitStatus, 0) << describe(inspected);
  // The output ends in the array's closing bracket and exactly one newline.
  EXPECT_TRUE(inspected.standardOutput.ends_with("}\n]\n")) << inspected.standardOutput;
  const json inspectedRecords = json::parse(inspected.standardOutput);
  ASSERT_EQ(inspectedRecords.size(), 2u);
  EXPECT_EQ(inspectedRecords.at(0), inspectedRecords.at(1));
  EXPECT_EQ(inspectedRecords.at(0).at("id"), id);
  // Inspect gives the full stored reference, although the image was asked for by its short name.
  EXPECT_EQ(inspectedRecords.at(0).at("configuration").at("name"), reference("t:1"));
  EXPECT_EQ(inspectedRecords.at(0).at("variants").at(0).at("platform").at("os"), "linux");
  // One missing name fails the whole command: nothing is printed for `t:1`, which exists. The
  // missing names are listed in sorted order, not in the order they were given.
  const auto missing = container({"image", "inspect", "t:1", "b:1", "a:1"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.standardOutput, "");
  EXPECT_EQ(missing.standardError, "Error: notFound: \"image not found: a:1, b:1\"\n");

  const auto pushed = container({"image", "push", "t:2", "--scheme", "http"});
  ASSERT_EQ(pushed.exitStatus, 0) << describe(pushed);
  // Standard output holds only the reference that was pushed, so a script can read it; the
  // progress text checked next goes to standard error.
  EXPECT_EQ(pushed.standardOutput, reference("t:2") + "\n");
  EXPECT_TRUE(contains(pushed.standardError, "Pushing image " + reference("t:2"))) << pushed.standardError;
  const auto inspectedByRegistry =
      testsupport::runCommand({"skopeo", "inspect", "--tls-verify=false", "docker://" + reference("t:2")});
  ASSERT_EQ(inspectedByRegistry.exitStatus, 0) << inspectedByRegistry.standardError;
  const json remote = json::parse(inspectedByRegistry.standardOutput);
  EXPECT_EQ(remote.at("Os"), "linux");
  EXPECT_EQ(remote.at("Layers").size(), 1u);
  // The raw manifests are compared as text, so a push that rewrote the manifest, even with the
  // same meaning, would change its digest and fail here.
  const auto rawOriginal = testsupport::runExpectingSuccess(
      {"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + reference("t:1")});
  const auto rawPushed = testsupport::runExpectingSuccess(
      {"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + reference("t:2")});
  EXPECT_EQ(rawPushed, rawOriginal);

  const auto absent = container({"image", "push", "nope:1", "--scheme", "http"});
  EXPECT_EQ(absent.exitStatus, 1);
  EXPECT_EQ(absent.standardError, "Error: notFound: \"image with reference nope:1\"\n");
  const auto badTag = container({"image", "tag", "nope:1", "t:3"});
  EXPECT_EQ(badTag.standardError, "Error: notFound: \"image with reference nope:1\"\n");
}

TEST_F(ImageCommands, SaveToAFileOrStandardOutputAndLoadBack) {
  NARVO_REQUIRE_PROGRAM("tar");
  pull("t:1");
  // The relative path is resolved in `scratch`. With `-o` the saved references can go to standard
  // output, since the archive does not need it.
  const auto saved = container({"image", "save", "-o", "x.tar", "t:1"});
  ASSERT_EQ(saved.exitStatus, 0) << describe(saved);
  EXPECT_EQ(saved.standardOutput, "t:1\n");
  const fs::path archive = scratch / "x.tar";
  const auto read = testsupport::runCommand({"skopeo", "inspect", "oci-archive:" + archive.string()});
  ASSERT_EQ(read.exitStatus, 0) << read.standardError;
  EXPECT_EQ(json::parse(read.standardOutput).at("Os"), "linux");

  // Standard output carries the archive alone; the references go to the log.
  const auto streamed = container({"image", "save", "t:1"});
  ASSERT_EQ(streamed.exitStatus, 0) << streamed.standardError;
  EXPECT_EQ(streamed.standardError, "t:1\n");
  // Captured output is written back unchanged and read by skopeo, so a stray progress line or
  // reference mixed into the archive would show up as a broken file.
  testsupport::writeFile(scratch / "y.tar", streamed.standardOutput);
  EXPECT_EQ(testsupport::runCommand({"skopeo", "inspect", "oci-archive:" + (scratch / "y.tar").string()})
                .exitStatus,
            0);

  // The image is deleted before each load. Otherwise the listing afterwards would show `t:1` even
  // if the load had stored nothing.
  ASSERT_EQ(container({"image", "delete", "t:1"}).exitStatus, 0);
  EXPECT_TRUE(listed().empty());
  const auto loaded = container({"image", "load", "-i", "x.tar"});
  ASSERT_EQ(loaded.exitStatus, 0) << describe(loaded);
  EXPECT_EQ(loaded.standardOutput, reference("t:1") + "\n");
  EXPECT_EQ(listed(), std::vector<std::string>{"t:1"});

  ASSERT_EQ(container({"image", "delete", "t:1"}).exitStatus, 0);
  // Without `-i` the archive is read from standard input, here the bytes that `save` wrote to
  // standard output.
  const auto fromInput = container({"image", "load"}, streamed.standardOutput);
  ASSERT_EQ(fromInput.exitStatus, 0) << describe(fromInput);
  EXPECT_EQ(fromInput.standardOutput, reference("t:1") + "\n");
  EXPECT_EQ(listed(), std::vector<std::string>{"t:1"});
  // No temporary archive is left behind.
  EXPECT_TRUE(testsupport::namesIn(platform->temporaryDirectory()).empty());
}

TEST_F(ImageCommands, SaveAndLoadFailures) {
  pull("t:1");
  // Only the second name is missing, yet no archive is made for the first. The error output starts
  // with a line for the missing image and ends with the summary error.
  const auto missing = container({"image", "save", "-o", "x.tar", "t:1", "nope:1"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.standardOutput, "");
  EXPECT_TRUE(missing.standardError.starts_with(
      "failed to get image for reference nope:1: notFound: \"image with reference nope:1\"\n"))
      << missing.standardError;
  EXPECT_TRUE(missing.standardError.ends_with("Error: invalidArgument: \"failed to save image(s)\"\n"))
      << missing.standardError;
  EXPECT_FALSE(fs::exists(scratch / "x.tar"));

  // The image does exist, so the refusal has to say which platforms it holds instead of claiming
  // that it was not found.
  const auto wrongPlatform = container({"image", "save", "--platform", "linux/s390x", "t:1"});
  EXPECT_EQ(wrongPlatform.exitStatus, 1);
  EXPECT_EQ(wrongPlatform.standardOutput, "");
  EXPECT_EQ(
      wrongPlatform.standardError,
      "Error: invalidArgument: \"image t:1 has no content for platform linux/s390x; available platforms: " +
          VantrelOCI::Platform::current().description() + "\"\n");

  // Members that would land outside the archive's directory are refused,
  // or left out with --force and named in a warning.
  const fs::path loadable = scratch / "loadable";
  imagesservicetest::writeImage(loadable, "example.test/narvo/loaded:v1");
  // A valid image archive with one extra member whose path climbs out of the directory. The image
  // itself is complete, which is why the load with `--force` below can still succeed.
  imagesservicetest::tarDirectory(loadable, scratch / "odd.tar", {{"../escape.txt", "out"}});
  const auto refused = container({"image", "load", "-i", "odd.tar"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_EQ(refused.standardError,
            "Error: invalidArgument: \"cannot load tar image with rejected paths: [\"../escape.txt\"]\"\n");
  const auto forced = container({"image", "load", "-f", "-i", "odd.tar"});
  EXPECT_EQ(forced.exitStatus, 0) << describe(forced);
  EXPECT_EQ(forced.standardOutput, "example.test/narvo/loaded:v1\n");
  // With `--force` the rejected member is still named on standard error, while the loaded
  // reference alone goes to standard output.
  EXPECT_EQ(forced.standardError, "archive contains invalid members: [\"paths\": [\"../escape.txt\"]]\n");

  // Input that is no OCI archive is called that, whatever it holds.
  testsupport::writeFile(scratch / "empty.tar", "");
  testsupport::writeFile(scratch / "notes.txt", "not an archive\n");
  fs::create_directories(scratch / "plain");
  testsupport::writeFile(scratch / "plain" / "file", "a file");
  imagesservicetest::tarDirectory(scratch / "plain", scratch / "plain.tar");
  // An empty file and a tar of ordinary files both count as archives without an oci-layout file;
  // only the text file is not a tar archive at all.
  const std::pair<std::string, std::string> notOCICases[] = {
      {"empty.tar", "it holds no oci-layout file"},
      {"notes.txt", "it is not a tar archive"},
      {"plain.tar", "it holds no oci-layout file"},
  };
  for (const auto& [name, why] : notOCICases) {
    const auto notOCI = container({"image", "load", "-i", name});
    EXPECT_EQ(notOCI.exitStatus, 1) << name;
    EXPECT_EQ(notOCI.standardOutput, "") << name;
    EXPECT_EQ(notOCI.standardError,
              "Error: invalidArgument: \"the input is not an OCI archive: " + why + "\"\n")
        << name;
  }

  const auto noFile = container({"image", "load", "--input", "absent.tar"});
  EXPECT_EQ(noFile.exitStatus, 1);
  EXPECT_EQ(noFile.standardOutput, "");
  // The path was given relative, but the message shows it resolved against the working directory.
  EXPECT_EQ(noFile.standardError,
            "file does not exist: [\"path\": " + (scratch / "absent.tar").string() + "]\n");
  // The failed loads above must not leave their temporary copies behind either.
  EXPECT_TRUE(testsupport::namesIn(platform->temporaryDirectory()).empty());
}

// The failure list names what was not found, then what could not be deleted.
TEST_F(ImageCommands, DeleteReportsWhatItCouldNotDelete) {
  pull("t:1");
  // Deletion does not stop at a missing name: `t:1` is removed and printed, and the others are
  // collected into a single error at the end. The quote in the last name checks that it is escaped
  // in that list.
  const auto some = container({"image", "delete", "t:1", "nope:1", "other\"name"});
  EXPECT_EQ(some.exitStatus, 1);
  EXPECT_EQ(some.standardOutput, reference("t:1") + "\n");
  EXPECT_TRUE(some.standardError.starts_with("Reclaimed ")) << some.standardError;
  EXPECT_TRUE(contains(some.standardError,
                       "Error: internalError: \"failed to delete one or more images: [\"nope:1\", "
                       "\"other\\\"name\"]\"\n"))
      << some.standardError;
  EXPECT_TRUE(listed().empty());

  // With `--force` a name that does not exist is no error, and nothing is printed, not even the
  // reclaimed space.
  const auto forced = container({"image", "rm", "--force", "nope:1"});
  EXPECT_EQ(forced.exitStatus, 0) << describe(forced);
  EXPECT_EQ(forced.standardOutput, "");
  EXPECT_EQ(forced.standardError, "");

  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } refusals[] = {
      {{"image", "delete"}, "Error: invalidArgument: \"no images specified and --all not supplied\""},
      {{"image", "delete", "--all", "t:1"},
       "Error: invalidArgument: \"explicitly supplied images conflict with the --all flag\""},
  };
  for (const auto& refusal : refusals) {
    const auto result = container(refusal.arguments);
    // Only failure as such is required, as these cases do not fix the exact status; the message is
    // what tells them apart.
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_TRUE(result.standardError.starts_with(refusal.error)) << result.standardError;
  }
}

TEST_F(ImageCommands, DeleteAllSparesThePlatformsOwnImages) {
  commandtest::seed(layout.path(), "v1", platform->initImage());
  commandtest::seed(layout.path(), "v1", platform->builderImage());
  // Both are pulled by the exact names the platform is configured with, as it is by name that they
  // are recognised as its own.
  pull(platform->initImage());
  pull(platform->builderImage());
  pull("t:1");
  const auto all = container({"image", "delete", "--all"});
  ASSERT_EQ(all.exitStatus, 0) << describe(all);
  EXPECT_EQ(all.standardOutput, reference("t:1") + "\n");
  // Naming the builder image outright does not remove it either: the command succeeds and prints
  // nothing.
  const auto named = container({"image", "delete", platform->builderImage()});
  EXPECT_EQ(named.exitStatus, 0) << describe(named);
  EXPECT_EQ(named.standardOutput, "");
  // Only the platform's own images are left, so there is nothing to delete, and the line about
  // reclaimed space is left out too.
  const auto again = container({"image", "delete", "--all"});
  EXPECT_EQ(again.exitStatus, 0) << describe(again);
  EXPECT_EQ(again.standardOutput, "");
  EXPECT_EQ(again.standardError, "");
  // Inspect fails for an image that is not stored, so an empty array means that both are still
  // there and merely not shown.
  EXPECT_EQ(
      json::parse(
          container({"image", "inspect", platform->initImage(), platform->builderImage()}).standardOutput),
      json::array());
}

TEST_F(ImageCommands, PruneRemovesDanglingImagesOnly) {
  pull("t:1");
  const std::string digest = listedJSON().at(0).at("configuration").at("descriptor").at("digest");
  // A reference by digest has no tag, which makes this name a dangling one. It points at the same
  // content as `t:1`, so two names are listed for one image.
  pull(reference("t@" + digest));
  ASSERT_EQ(listed().size(), 2u);

  const auto pruned = container({"image", "prune"});
  ASSERT_EQ(pruned.exitStatus, 0) << describe(pruned);
  const auto lines = linesOf(pruned.standardOutput);
  ASSERT_FALSE(lines.empty()) << pruned.standardOutput;
  EXPECT_EQ(lines.front(), "untagged " + reference("t@" + digest));
  EXPECT_TRUE(pruned.standardError.starts_with("Reclaimed ")) << pruned.standardError;
  // Only the name without a tag is removed. The content is still in use by `t:1`, which has to
  // survive.
  EXPECT_EQ(listed(), std::vector<std::string>{"t:1"});

  const auto nothing = container({"image", "prune"});
  ASSERT_EQ(nothing.exitStatus, 0) << describe(nothing);
  EXPECT_EQ(nothing.standardOutput, "");
  EXPECT_EQ(nothing.standardError, "Reclaimed Zero KB in disk space\n");
}

// The mend: prune --all spares the init and builder images, as delete does,
// besides the images containers were made from.
TEST_F(ImageCommands, PruneAllSparesImagesInUseAndThePlatformsOwn) {
  // Replaces the platform from `SetUp` with one whose API server reports a container made from
  // `t:1`. That report alone marks the image as in use; no container is actually created.
  start({containersFrom({reference("t:1")})});
  commandtest::seed(layout.path(), "v1", platform->initImage());
  commandtest::seed(layout.path(), "v1", platform->builderImage());
  commandtest::seed(layout.path(), "v1", reference("unused:1"));
  for (const auto& name :
       {platform->initImage(), platform->builderImage(), reference("unused:1"), reference("t:1")})
    pull(name);

  const auto pruned = container({"image", "prune", "--all"});
  ASSERT_EQ(pruned.exitStatus, 0) << describe(pruned);
  EXPECT_EQ(linesOf(pruned.standardOutput).front(), "untagged " + reference("unused:1"));
  // The first "untagged" is at offset 0, so searching from 1 finds a second one if there is any.
  // This proves that `unused:1` was the only image untagged.
  EXPECT_EQ(pruned.standardOutput.find("untagged", 1), std::string::npos) << pruned.standardOutput;
  // The two images of the platform are missing from this listing whether or not they still exist,
  // so they are checked separately through inspect.
  EXPECT_EQ(listed(), std::vector<std::string>{"t:1"});
  const json kept = json::parse(
      container({"image", "inspect", platform->initImage(), platform->builderImage()}).standardOutput);
  EXPECT_TRUE(kept.empty());  // found (else the inspect fails), and not shown
  // Shows that the command did ask for the containers, so `t:1` was not spared by chance.
  const auto request = platform->apiServer().requests();
  EXPECT_TRUE(
      std::any_of(request.begin(), request.end(), [](const auto& r) { return r.route == "containerList"; }));
}

TEST_F(ImageCommands, TheImageGroupAlone) {
  const auto help = container({"image"});
  EXPECT_EQ(help.exitStatus, 0) << describe(help);
  std::size_t position = 0;
  for (const char* command :
       {"delete, rm", "inspect", "list, ls", "load", "prune", "pull", "push", "save", "tag"}) {
    // Each search starts at the previous match, so the commands have to appear in this order. The
    // newline and two spaces in front tie the match to the start of a row, and the space after it
    // rules out longer names.
    const auto found = help.standardOutput.find("\n  " + std::string(command) + " ", position);
    ASSERT_NE(found, std::string::npos) << command << "\n" << help.standardOutput;
    position = found;
  }
  // The alias has to give the same help to the letter.
  EXPECT_EQ(container({"i"}).standardOutput, help.standardOutput);
}

}  // namespace
