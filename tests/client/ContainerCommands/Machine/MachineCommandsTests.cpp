// The `machine` commands as a user runs them, with their exact outputs,
// against the platform's machine service: create, list, inspect, the default
// machine, set, logs, stop, delete and the usage errors. Each command runs
// with a private home, configuration and data folder, in UTC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BusyboxImage.h"
#include "CommandText.h"
#include "MachinePlatform.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelOCI/Platform.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::contains;

// A registry without TLS or logins.
testsupport::RegistryFixture::Options plainHTTP() {
  testsupport::RegistryFixture::Options options;
  // The commands get `--scheme http` and skopeo gets `--dest-tls-verify=false`; with TLS on here,
  // the creates would speak plain HTTP to a TLS port.
  options.tls = false;
  return options;
}

// Each test gets a registry holding one busybox image, a machine service and a private folder of
// its own. GoogleTest builds a new fixture object per test, so a test must make the machines and
// set the default it relies on.
class MachineCommands : public ::testing::Test {
 protected:
  // The order matters: the checks for skopeo, the image and the registry come before anything is
  // filled in. A skip in SetUp keeps the test body from running, so no test reaches the two
  // optionals while they are empty.
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("skopeo");
    if (const auto reason = testsupport::busyboxImageUnavailable()) GTEST_SKIP() << *reason;
    NARVO_REQUIRE_REGISTRY(plainHTTP());
    registry.emplace(plainHTTP());
    // The image has to be in the registry before a test creates a machine, as `create` below names
    // it by its registry reference. image() itself reads the registry, so this can't move above
    // the emplace.
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                      "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                      "docker://" + image()});
    platform.emplace();
    // Only the home folder is made. The configuration and data folders that container() names
    // beside it are not made here, so commands may start without them.
    fs::create_directories(home / "home");
  }

  // Valid only once SetUp has filled the registry, as the host and port come from it.
  std::string image() const { return registry->hostAndPort() + "/narvo/busybox:v1"; }

  // Goes through env(1), so the variables are set for the command alone and this process keeps its
  // own; variables not named here are inherited. The assignments must stand before the executable,
  // since env takes the first word without "=" as the program. TZ=UTC makes the local times in the
  // `list` table equal to the UTC dates in its JSON.
  CommandResult container(std::vector<std::string> arguments) const {
    std::vector<std::string> argv{"env",
                                  "HOME=" + (home / "home").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "TMPDIR=" + home.path().string(),
                                  "TZ=UTC",
                                  CONTAINER_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testsupport::runCommand(argv);
  }

  // Runs the command and expects success with exactly this standard output.
  void expectOutput(const std::vector<std::string>& arguments, const std::string& output) const {
    const auto result = container(arguments);
    // Standard error is not compared, so a note printed there does not fail the check; tests that
    // care about notes call container() themselves.
    EXPECT_EQ(result.exitStatus, 0) << describe(result);
    EXPECT_EQ(result.standardOutput, output) << describe(result);
  }

  // Runs the command and expects this failure: its status and standard error.
  void expectFailure(const std::vector<std::string>& arguments, int status, const std::string& error) const {
    const auto result = container(arguments);
    EXPECT_EQ(result.exitStatus, status) << describe(result);
    EXPECT_EQ(result.standardOutput, "") << describe(result);
    // A substring is enough on standard error, while standard output must be empty. Cases that
    // need the exact ending put the "Error: " prefix or the newline into the expected text.
    EXPECT_TRUE(contains(result.standardError, error)) << describe(result);
  }

  // Uses --no-boot because this fixture runs the machine service without the API server that a
  // boot needs. The options go before the image, which is the positional argument. A failure is
  // recorded but does not stop the calling test.
  void create(const std::string& name, std::vector<std::string> options = {}) const {
    std::vector<std::string> arguments{"machine",    "create", "--no-boot", "--scheme", "http",
                                       "--progress", "none",   "--name",    name};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(image());
    expectOutput(arguments, name + "\n");
  }

  // The machine's folder in the service's state; the log tests write log files straight into it.
  fs::path bundle(const std::string& id) const { return platform->stateRoot() / "machines" / id; }

  // Members are destroyed in reverse order: the platform first, then the registry, and this folder
  // last.
  testsupport::TemporaryDirectory home;
  std::optional<testsupport::RegistryFixture> registry;
  std::optional<machinetest::MachinePlatform> platform;
};

// The creation date and disk size can't be known beforehand, so they are read from the JSON list
// and then used to build the expected table and `inspect` document. The three views must therefore
// agree with each other.
TEST_F(MachineCommands, CreateListAndInspect) {
  create("dev", {"--cpus", "2", "--memory", "2G", "--home-mount", "ro"});

  const auto listed = container({"machine", "list", "--format", "json"});
  ASSERT_EQ(listed.exitStatus, 0) << describe(listed);
  const json machines = json::parse(listed.standardOutput);
  ASSERT_EQ(machines.size(), 1u);
  json machine = machines[0];
  const std::string created = machine.at("createdDate");
  const std::uint64_t disk = machine.at("diskSize");
  // Comparing the whole object also catches a key too many. The disk size and date are compared
  // with themselves, so they get their own checks below. 2G is 2 * 2^30 = 2147483648 bytes.
  EXPECT_EQ(machine, (json{{"id", "dev"},
                           {"status", "stopped"},
                           {"default", false},
                           {"cpus", 2},
                           {"memory", 2147483648},
                           {"diskSize", disk},
                           {"createdDate", created}}));
  // 20 characters is YYYY-MM-DDTHH:MM:SSZ: 10 for the date, the T, 8 for the time and the Z. This
  // has to be fatal, as the code below cuts and changes the text by position.
  ASSERT_EQ(created.size(), 20u) << created;
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_GT(disk, 0u);

  // The date as local time (UTC here), sizes in M or G.
  std::string when = created.substr(0, 19);
  // Position 10 is the T between date and time; the table has a space there.
  when[10] = ' ';
  // Whole mebibytes, rounded down: 5 MiB and 700 KiB gives "5M". From 1024 MiB on it returns a
  // marker instead of a size, which the assertion below reports as an image too large for this
  // test.
  const auto diskText = [](std::uint64_t bytes) {
    const std::uint64_t mib = 1 << 20;
    if (bytes < 1024 * mib) return std::to_string(bytes / mib) + "M";
    return std::string("(large)");
  };
  const std::string diskCell = diskText(disk);
  ASSERT_NE(diskCell, "(large)") << "the test image's root filesystem takes more than 1 GiB: " << disk;
  // Fills up with spaces and never cuts: a text longer than the width stays whole.
  const auto pad = [](std::string text, std::size_t width) {
    text.resize(std::max(width, text.size()), ' ');
    return text;
  };
  // A column is as wide as its widest cell or its heading, plus two spaces. "12M" is shorter than
  // "DISK", so 4 + 2 = 6; "1023M" gives 5 + 2 = 7.
  const std::size_t diskWidth = std::max<std::size_t>(4, diskCell.size()) + 2;
  // Only the DISK width varies; the other cells have known lengths, such as the 19 characters of
  // the date. A machine without an address shows "-", and one that is not the default has an empty
  // last cell, which leaves two trailing spaces after "stopped".
  const std::string table = "NAME  CREATED              IP  CPUS  MEMORY  " + pad("DISK", diskWidth) +
                            "STATE    DEFAULT\n" + "dev   " + when + "  -   2     2G      " +
                            pad(diskCell, diskWidth) + "stopped  \n";
  expectOutput({"machine", "list"}, table);
  // -q wins over the JSON format: ids only, one per line.
  expectOutput({"machine", "ls", "-q", "--format", "json"}, "dev\n");
  expectOutput({"m", "ls", "--quiet"}, "dev\n");

  const auto inspected = container({"machine", "inspect", "dev"});
  ASSERT_EQ(inspected.exitStatus, 0) << describe(inspected);
  const json document = json::parse(inspected.standardOutput);
  ASSERT_EQ(document.size(), 1u);
  // The image and user name are copied from the document itself, so for them this checks presence
  // only; the image reference is compared separately below. The rest comes from the create
  // options, this process's ids and the list output.
  json expected = {
      {"id", "dev"},
      {"image", document[0].at("image")},
      {"platform", json::parse(JSONCoding::encode(VantrelOCI::Platform::current()))},
      {"userSetup",
       {{"username", document[0]["userSetup"]["username"]}, {"uid", ::getuid()}, {"gid", ::getgid()}}},
      {"status", "stopped"},
      {"createdDate", created},
      {"cpus", 2},
      {"memory", 2147483648},
      {"homeMount", "ro"},
      {"diskSize", disk}};
  EXPECT_EQ(document[0], expected);
  EXPECT_EQ(document[0]["image"]["reference"], image());
  // Pretty, keys sorted, "/" escaped.
  const std::string& text = inspected.standardOutput;
  // Checked on the raw text, since parsing loses layout, key order and escapes.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"cpus\" : 2,\n    \"createdDate\" : \"" + created + "\",\n"))
      << text;
  EXPECT_TRUE(contains(text, "\"reference\" : \"" + registry->hostAndPort() + "\\/narvo\\/busybox:v1\""))
      << text;
  EXPECT_TRUE(text.ends_with("}\n]\n")) << text;
}

// Two machines are needed to tell a default from a named one: "dev" becomes the default, "spare"
// never does.
TEST_F(MachineCommands, DefaultMachineSetLogsStopAndDelete) {
  create("dev");
  create("spare");
  expectFailure({"machine", "inspect"}, 1, "no container machine specified and no default set");
  expectOutput({"machine", "set-default", "dev"}, "dev\n");

  // Without a name the default machine is used.
  const auto inspected = container({"machine", "inspect"});
  EXPECT_EQ(json::parse(inspected.standardOutput)[0]["id"], "dev") << describe(inspected);
  const auto listed = container({"machine", "list"});
  // The default's row ends in "*" and the other's in its empty cell, so each pattern can match
  // only one of the two rows.
  EXPECT_TRUE(contains(listed.standardOutput, "stopped  *\n")) << describe(listed);
  EXPECT_TRUE(contains(listed.standardOutput, "stopped  \n")) << describe(listed);
  const auto json_ = container({"machine", "list", "--format", "json"});
  EXPECT_EQ(json::parse(json_.standardOutput)[0]["default"], true) << describe(json_);

  // New settings take effect at the next boot; a stopped machine gets no note.
  const auto set = container({"machine", "set", "cpus=3", "cpus=4", "memory=3G", "home-mount=none"});
  EXPECT_EQ(set.exitStatus, 0) << describe(set);
  EXPECT_EQ(set.standardOutput, "dev\n");
  EXPECT_EQ(set.standardError, "");
  const json changed = json::parse(container({"machine", "inspect", "dev"}).standardOutput)[0];
  // cpus was given twice in one command; the last value wins.
  EXPECT_EQ(changed["cpus"], 4);
  // 3 * 2^30 = 3221225472 fits an unsigned 32-bit int but not a signed one, hence the 3u.
  EXPECT_EQ(changed["memory"], 3u << 30);
  EXPECT_EQ(changed["homeMount"], "none");
  // An empty value after "=" is accepted, unlike a key without "=", which UsageErrors expects to
  // be refused.
  expectOutput({"machine", "set", "-n", "spare", "kernel="}, "spare\n");

  // Logs: the standard-I/O log, or the boot log, whole or their last lines.
  testsupport::writeFile(bundle("dev") / "stdio.log", "\n\nfirst\n\nsecond\nthird\n\n\n");
  testsupport::writeFile(bundle("dev") / "revovid.log", "boot 1\nboot 2\nboot 3\n");
  // The whole log loses its leading and trailing blank lines but keeps the one between "first" and
  // "second".
  expectOutput({"machine", "logs"}, "first\n\nsecond\nthird\n");
  expectOutput({"machine", "logs", "-n", "2"}, "second\nthird\n");
  // With -n, blank lines are left out altogether, so asking for 9 gives the three lines with text
  // and no gap.
  expectOutput({"machine", "logs", "-n", "9", "dev"}, "first\nsecond\nthird\n");
  expectOutput({"machine", "logs", "-n", "0"}, "");
  expectOutput({"machine", "logs", "--boot"}, "boot 1\nboot 2\nboot 3\n");
  expectOutput({"machine", "logs", "--boot", "-n", "1", "dev"}, "boot 3\n");
  std::string longLog;
  for (int line = 0; line < 400; ++line) longLog += "line " + std::to_string(line) + "\n";
  testsupport::writeFile(bundle("spare") / "stdio.log", longLog);
  expectOutput({"machine", "logs", "-n", "3", "spare"}, "line 397\nline 398\nline 399\n");
  expectOutput({"machine", "logs", "-n", "300", "spare"}, longLog.substr(longLog.find("line 100\n")));

  // Neither machine was ever booted: stopping a stopped machine succeeds and prints its id.
  expectOutput({"machine", "stop"}, "dev\n");
  expectOutput({"machine", "stop", "spare", "--progress", "plain"}, "spare\n");

  const auto deleted = container({"machine", "delete", "dev"});
  EXPECT_EQ(deleted.exitStatus, 0) << describe(deleted);
  EXPECT_EQ(deleted.standardOutput, "dev\n");
  EXPECT_TRUE(contains(
      deleted.standardError,
      "Deleted default container 'dev'. Set a new default with 'container machine set-default <id>'."))
      << describe(deleted);
  const auto removed = container({"machine", "rm", "spare"});
  EXPECT_EQ(removed.standardOutput, "spare\n") << describe(removed);
  EXPECT_FALSE(contains(removed.standardError, "Deleted default")) << describe(removed);
  // With no rows, the columns shrink to their headings.
  expectOutput({"machine", "list"}, "NAME  CREATED  IP  CPUS  MEMORY  DISK  STATE  DEFAULT\n");
  expectOutput({"machine", "list", "--format", "json"}, "[]\n");
  // Deleting must remove the machines' folders but keep their parent, as is_empty throws on a path
  // that does not exist.
  EXPECT_TRUE(fs::is_empty(platform->stateRoot() / "machines"));
}

// These tests run the machine service alone. A boot needs the API server's
// containers, so a create that boots, and a run, fail plainly, saying where
// to look, and the created machine stays.
TEST_F(MachineCommands, BootWithoutTheAPIServerFailsPlainly) {
  const auto created = container(
      {"machine", "create", "--scheme", "http", "--progress", "none", "--set-default", "-n", "dev", image()});
  EXPECT_EQ(created.exitStatus, 1) << describe(created);
  // The id is printed only on success, so a script reading standard output gets nothing from a
  // failed boot.
  EXPECT_EQ(created.standardOutput, "");
  EXPECT_TRUE(contains(created.standardError, "failed to boot container machine")) << describe(created);
  EXPECT_TRUE(contains(created.standardError, "container system start")) << describe(created);
  expectOutput({"machine", "ls", "-q"}, "dev\n");
  // Giving no name also shows that --set-default took effect although the boot failed.
  const auto inspected = container({"machine", "inspect"});
  EXPECT_EQ(json::parse(inspected.standardOutput).at(0).at("id"), "dev") << describe(inspected);

  // The `--` keeps -u for the command `id` instead of `machine run`. An unknown machine, below, is
  // reported as not found rather than as a failed boot.
  expectFailure({"machine", "run", "--", "id", "-u"}, 1, "failed to boot container machine");
  expectFailure({"machine", "run", "-n", "nosuch", "id"}, 1, "container machine nosuch not found");
}

TEST_F(MachineCommands, UsageErrors) {
  create("dev");
  // The settings as shown; the disk's allocated size may still change as the copy is written back.
  const auto settingsOf = [this] {
    json machine = json::parse(container({"machine", "inspect", "dev"}).standardOutput).at(0);
    machine.erase("diskSize");
    return machine;
  };
  const json before = settingsOf();
  // Status 64 is the usual usage-error code, given when the command line itself doesn't parse; 1
  // is a command that ran and refused. `set` on "nosuch" with a malformed "cpus" reports the
  // machine, so the lookup comes first. "kernel=/nonexistent/k=1" is split at its first "=" only.
  // The last two cases need this test never to set a default.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"machine", "set-default"}, 64, "Missing expected argument '<id>'"},
      {{"machine", "delete"}, 64, "Missing expected argument '<id>'"},
      {{"machine", "list", "--format", "JSON"}, 64, "The value 'JSON' is invalid for '--format"},
      {{"machine", "set", "-n", "dev"},
       1,
       "expected at least one configuration value (e.g., machine set cpus=4)"},
      {{"machine", "set", "-n", "nosuch", "cpus"}, 1, "failed to inspect container machine"},
      {{"machine", "set", "-n", "dev", "cpus=4", "cpus"},
       1,
       "invalid argument format 'cpus'. Expected 'key=value'"},
      {{"machine", "set", "-n", "dev", "=4"}, 1, "unknown fields ''. Valid: "},
      {{"machine", "set", "-n", "dev", "foo=1"}, 1, "unknown fields 'foo'. Valid: "},
      {{"machine", "set", "-n", "dev", "cpus=0"},
       1,
       "invalid CPU count '0'. Must be a positive integer (e.g., 4)."},
      {{"machine", "set", "-n", "dev", "cpus=two"}, 1, "failed to parse two for cpus"},
      {{"machine", "set", "-n", "dev", "kernel=/nonexistent/k=1"},
       1,
       "kernel binary not found at '/nonexistent/k=1'"},
      {{"machine", "create", "--cpus", "0", image()}, 1, "invalid CPU count '0'"},
      {{"machine", "create", "--home-mount", "rx", image()},
       1,
       "invalid home mount option 'rx'. Valid options: ro, rw, none"},
      {{"machine", "create", "--name", "a", image()}, 1, "machine ID a is not a valid machine ID"},
      {{"machine", "create", "--scheme", "http", "--progress", "none", "--no-boot", "-n", "My_Box", image()},
       1,
       "machine name 'My_Box' must start and end with a lowercase letter or digit"},
      {{"machine", "create", "--scheme", "http", "--progress", "none", "--no-boot", "-n", "dev", image()},
       1,
       "Error: exists: \"container machine dev already exists\"\n"},
      {{"machine", "stop", "nosuch"}, 1, "failed to stop container machine"},
      {{"machine", "delete", "nosuch"}, 1, "failed to delete container machine"},
      {{"machine", "logs", "nosuch"}, 1, "failed to get logs for container machine nosuch"},
      {{"machine", "set-default", "nosuch"}, 1, "failed to set a default container machine"},
      {{"machine", "logs"}, 1, "no container machine specified and no default set"},
      {{"machine", "stop"}, 1, "no container machine specified and no default set"},
  };
  // Failures here are not fatal, so one wrong case does not hide the others. "cpus=4 cpus" must be
  // refused as a whole: the comparison with `before` at the end would show a stored 4.
  for (const auto& [arguments, status, error] : cases) expectFailure(arguments, status, error);

  // A derived id names the flag it lacked.
  const auto again = container({"machine", "create", "--scheme", "http", "--progress", "none", "--no-boot",
                                registry->hostAndPort() + "/narvo/busybox:v1"});
  ASSERT_EQ(again.exitStatus, 0) << describe(again);
  // The id comes from the last part of the image's path and its tag: "narvo/busybox:v1" gives
  // "busybox-v1".
  EXPECT_EQ(again.standardOutput, "busybox-v1\n");
  expectFailure(
      {"machine", "create", "--scheme", "http", "--progress", "none", "--no-boot", image()}, 1,
      "Error: exists: \"container machine busybox-v1 already exists (missing '-n/--name' flag)\"\n");

  // Run only where /dev/kvm can't be both read and written; on other hosts these refusals are not
  // expected. The value "T" counts as true here.
  if (::access("/dev/kvm", R_OK | W_OK) != 0) {
    expectFailure(
        {"machine", "create", "--virtualization", image()}, 1,
        "nested virtualization is not supported on this host (requires Veduv Silicon M3+ and macOS 15+)");
    expectFailure({"machine", "set", "-n", "dev", "virtualization=T"}, 1,
                  "nested virtualization is not supported");
  }
  // Nothing was changed by the refused settings.
  EXPECT_EQ(settingsOf(), before);

  // The group alone shows its help.
  const auto help = container({"machine"});
  // Naming no subcommand is not a usage error: status 0, with the help on standard output.
  EXPECT_EQ(help.exitStatus, 0) << describe(help);
  EXPECT_TRUE(contains(help.standardOutput, "EXAMPLES:")) << describe(help);
}

}  // namespace
