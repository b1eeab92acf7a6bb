// The platform's override file written from edited settings tables and read
// back by an outside TOML reader (python3 tomllib), the defaults it is
// compared with, the plugin blocks it keeps and the texts it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "BackendTesting.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/SystemConfigStore.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using Table = SystemConfigStore::Table;

namespace {

// Gives each test a private install, application root and override file. Saving writes the
// override file and a copy in the application root, and loading reads the copy, so the tests check
// both places.
class ConfigStore : public ::testing::Test {
 protected:
  // The install's file and the override's folder are prepared here, but nothing under the
  // application root, so a first load finds no copy there.
  void SetUp() override {
    fs::create_directories(installRoot_ / "etc/container");
    fs::create_directories(overrideFile_.parent_path());
    // The install's own defaults: more build CPUs than the built-in ones.
    testsupport::writeFile(installRoot_ / "etc/container/config.toml", "[build]\ncpus = 6\n");
  }

  // The override file as python3's TOML reader sees it, as JSON.
  std::string readBack() {
    // Sorted keys give the JSON one fixed order, so that it can be compared as text. The final
    // newline in the expected strings comes from print.
    const auto result =
        testsupport::runCommand({"python3", "-c",
                                 "import json, sys, tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1], "
                                 "'rb')), sort_keys=True))",
                                 overrideFile_.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.standardOutput;
  }

  // Hands the error back so that the caller can check its command and message. An exception of
  // another type is not caught and fails the test by itself.
  CLIError refusal(const Table& edited, const Table& defaults) {
    try {
      SystemConfigStore::save(edited, defaults);
    } catch (const CLIError& error) {
      return error;
    }
    // A save that goes through is recorded as a failure without ending the test. The empty error
    // returned next lets the caller's loop go on to its other cases.
    ADD_FAILURE() << "saved " << edited.dump();
    return CLIError("", "");
  }

  backendtest::PrivateUser user_;
  // The members below are built from user_ and from each other in the order of declaration, so
  // each path must stay beneath those it is made of, and the two variables beneath their paths.
  const fs::path installRoot_ = user_.home / "install";
  const fs::path appRoot_ = user_.home / "app-root";
  testsupport::ScopedEnvironmentVariable installVariable_{"CONTAINER_INSTALL_ROOT", installRoot_.string()};
  testsupport::ScopedEnvironmentVariable appVariable_{"CONTAINER_APP_ROOT", appRoot_.string()};
  const fs::path overrideFile_ = user_.home / "config/container/config.toml";
  const fs::path appRootCopy_ = appRoot_ / "config/config.toml";
};

}  // namespace

TEST_F(ConfigStore, LoadsTheEffectiveSettingsAndTheInstallsDefaults) {
  testsupport::writeFile(overrideFile_, "[dns]\ndomain = \"test\"\n");
  // The platform reads the copy in its application root, not the user's file.
  auto snapshot = SystemConfigStore::load();
  EXPECT_FALSE(snapshot.effective["dns"].contains("domain"));
  // The 6 comes from the install's config.toml. As nothing overrides it, the effective value and
  // the default are the same.
  EXPECT_EQ(snapshot.effective["build"]["cpus"], 6);
  EXPECT_EQ(snapshot.defaults["build"]["cpus"], 6);

  snapshot.effective["dns"]["domain"] = "test";
  // Only the domain differs from the defaults, so the file gets a [dns] section and no [build].
  // The reload then sees the value through the copy that this save made.
  SystemConfigStore::save(snapshot.effective, snapshot.defaults);
  const auto reloaded = SystemConfigStore::load();
  EXPECT_EQ(reloaded.effective["dns"]["domain"], "test");
  EXPECT_EQ(testsupport::readFile(overrideFile_),
            "# User overrides for Veduv's container platform.\n"
            "# Managed by Narvo \u2014 edits made here are preserved only for [plugin.*] sections.\n"
            "\n[dns]\ndomain = \"test\"\n");
  struct stat status {};
  ASSERT_EQ(::stat(appRootCopy_.c_str(), &status), 0);
  // Nobody has write permission on the copy, not even its owner. The mask removes the file type
  // bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0444u);
  EXPECT_EQ(testsupport::readFile(appRootCopy_), testsupport::readFile(overrideFile_));
}

TEST_F(ConfigStore, WritesOnlyDifferingValuesInTheirTOMLForms) {
  const Table defaults = {{"build", {{"cpus", 6}, {"rosetta", true}}}, {"dns", Table::object()}};
  // Numbers are compared by value, so 6.0 equals the default 6. In extra, the null, the list and
  // the nested table are left out, as the text read back shows, while the key holding a newline
  // and a header is quoted and stays a single key.
  const Table edited = {
      {"build", {{"cpus", 6.0}, {"rosetta", true}}},  // equal to the defaults: no section at all
      {"dns", {{"domain", "a\\\"b"}}},
      {"extra",
       {{"whole", 4.0},
        {"half", 0.5},
        {"tiny", 0.00001},
        {"flag", false},
        {"negative", -7},
        {"nothing", nullptr},
        {"list", {1, 2}},
        {"table", {{"k", 1}}},
        {"a = 1\n[dns]", 1}}},
  };
  SystemConfigStore::save(edited, defaults);
  const auto text = testsupport::readFile(overrideFile_);
  EXPECT_EQ(text.find("[build]"), std::string::npos) << text;
  // The value is a, backslash, quote, b. In the file the backslash is doubled and the quote gets a
  // backslash of its own, which makes three backslashes before the quote.
  EXPECT_NE(text.find("domain = \"a\\\\\\\"b\"\n"), std::string::npos) << text;
  // A double without a fraction is written as an integer, 4.0 as 4, so that a setting that is a
  // count does not turn into a TOML float.
  EXPECT_NE(text.find("\nwhole = 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nhalf = 0.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntiny = 1e-05\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nflag = false\n"), std::string::npos) << text;
  EXPECT_EQ(readBack(),
            "{\"dns\": {\"domain\": \"a\\\\\\\"b\"}, \"extra\": {\"a = 1\\n[dns]\": 1, \"flag\": false, "
            "\"half\": 0.5, "
            "\"negative\": -7, \"tiny\": 1e-05, \"whole\": 4}}\n");
}

TEST_F(ConfigStore, KeepsHandWrittenPluginBlocksAndDropsOtherSections) {
  testsupport::writeFile(overrideFile_,
                         "# my notes\n[dns]\ndomain = \"old\"\n\n  [plugin.images]   # by hand\n"
                         "   threads = 4\n# keep me\n\n[[array]]\nx = 1\n[plugin]\nname = \"p\"\n");
  // A kept block runs from its plugin header to the next header of any kind. [[array]] therefore
  // ends the images block and is dropped itself, while "# keep me" lies inside the block and
  // stays. The notes above the first header belong to no block and go.
  SystemConfigStore::save({{"dns", {{"domain", "new"}}}}, {{"dns", Table::object()}});
  // Kept blocks follow the written sections with their indentation and comments untouched. A bare
  // [plugin] counts as a plugin block too.
  EXPECT_EQ(testsupport::readFile(overrideFile_),
            "# User overrides for Veduv's container platform.\n"
            "# Managed by Narvo \u2014 edits made here are preserved only for [plugin.*] sections.\n"
            "\n[dns]\ndomain = \"new\"\n"
            "\n  [plugin.images]   # by hand\n   threads = 4\n# keep me\n\n[plugin]\nname = \"p\"\n\n");
  EXPECT_EQ(
      readBack(),
      "{\"dns\": {\"domain\": \"new\"}, \"plugin\": {\"images\": {\"threads\": 4}, \"name\": \"p\"}}\n");
}

TEST_F(ConfigStore, NothingToWriteRemovesTheOverride) {
  SystemConfigStore::save({{"dns", {{"domain", "x"}}}}, {});
  ASSERT_TRUE(fs::exists(overrideFile_));
  ASSERT_TRUE(fs::exists(appRootCopy_));
  // Edited and default tables are now equal, so nothing is left to write. The copy has to go
  // together with the override, or the platform would go on reading the old domain.
  SystemConfigStore::save({{"dns", {{"domain", "x"}}}}, {{"dns", {{"domain", "x"}}}});
  EXPECT_FALSE(fs::exists(overrideFile_));
  EXPECT_FALSE(fs::exists(appRootCopy_));
}

TEST_F(ConfigStore, RefusesWhatThePlatformCannotReadAndKeepsTheOldFile) {
  SystemConfigStore::save({{"dns", {{"domain", "kept"}}}}, {});
  const auto before = testsupport::readFile(overrideFile_);
  struct Case {
    const char* name;
    Table edited;
    // Compared as a prefix, because the reader's own wording may follow. The largest signed 64-bit
    // integer is 9223372036854775807: the second row is about twice that, and 1e20 is a whole
    // number that would otherwise be written as an integer.
    std::string message;
  } cases[] = {
      {"wrong type", {{"build", {{"cpus", "many"}}}}, "invalid configuration: "},
      {"above the 64-bit range",
       {{"build", {{"cpus", std::uint64_t(18446744073709551615u)}}}},
       "invalid configuration: build.cpus: 18446744073709551615 is outside the range of a 64-bit integer"},
      {"whole double above the range", {{"build", {{"cpus", 1e20}}}}, "invalid configuration: build.cpus: "},
  };
  for (const auto& c : cases) {
    const auto error = refusal(c.edited, {});
    EXPECT_EQ(error.command, "save settings") << c.name;
    EXPECT_TRUE(error.message.starts_with(c.message)) << c.name << ": " << error.message;
    // Checked after each case, since a refused save must leave the earlier file byte for byte as
    // it was.
    EXPECT_EQ(testsupport::readFile(overrideFile_), before) << c.name;
  }
  // No validation copy is left behind.
  EXPECT_EQ(testsupport::namesIn(user_.home / "tmp"), std::vector<std::string>{});
}

TEST(ConfigStorePlugins, BlocksAreCutAtTheNextHeader) {
  // The newline just before the next header is not part of a block, so the first one ends in "x =
  // 1". The last block runs to the end of the text and keeps its newline.
  EXPECT_EQ(SystemConfigStore::pluginSections("[plugin.a]\nx = 1\n[b]\ny = 2\n[plugin.c]\n"),
            (std::vector<std::string>{"[plugin.a]\nx = 1", "[plugin.c]\n"}));
  // Sharing the first letters is not enough: after "plugin" the header must end or go on with a
  // dot.
  EXPECT_EQ(SystemConfigStore::pluginSections("x = 1\n[plugins]\n[pluginx]\n"), std::vector<std::string>{});
}
