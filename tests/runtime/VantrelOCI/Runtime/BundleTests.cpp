/*
 * Exercises Bundle, a folder with a config.json and a rootfs directory, on the real file system
 * inside temporary directories. Bundle::create makes the folders and writes the configuration,
 * load only attaches to an existing path, and loadConfig is the step that reads and decodes. The
 * tests therefore check at which step each failure appears and with which error type. The last
 * test covers FileManager::fileSize.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Runtime/Bundle.h"

namespace {

using namespace VantrelOCI;
namespace fs = std::filesystem;

// The hostname is the only part that varies, so tests can tell from it which configuration was
// read back.
Spec sampleSpec(const std::string& hostname) {
  Spec spec;
  spec.version = "1.0.2-dev";
  spec.hostname = hostname;
  spec.root = Root{"rootfs", true};
  return spec;
}

TEST(Bundle, CreateMakesMissingFoldersAndWritesCompactConfig) {
  testsupport::TemporaryDirectory directory;
  auto path = directory / "a" / "b" / "bundle";
  Bundle bundle = Bundle::create(path, sampleSpec("box"));

  EXPECT_EQ(bundle.path(), path);
  EXPECT_EQ(bundle.configPath(), path / "config.json");
  EXPECT_EQ(bundle.rootfsPath(), path / "rootfs");
  EXPECT_TRUE(fs::is_directory(bundle.rootfsPath()));
  EXPECT_TRUE(fs::is_empty(bundle.rootfsPath()));
  // The exact text is compared: no whitespace, a fixed key order, and empty values such as
  // "mounts" written out, while the unset process and hooks do not appear.
  EXPECT_EQ(testsupport::readFile(bundle.configPath()),
            R"({"ociVersion":"1.0.2-dev","hostname":"box","domainname":"","mounts":[],)"
            R"("root":{"path":"rootfs","readonly":true}})");
  EXPECT_EQ(bundle.loadConfig().hostname, "box");
}

// Creating over an existing bundle must not clear rootfs, since files may already have been placed
// there.
TEST(Bundle, CreatingAgainReplacesConfigAndKeepsRootfs) {
  testsupport::TemporaryDirectory directory;
  auto path = directory / "bundle";
  Bundle::create(path, sampleSpec("first"));
  testsupport::writeFile(path / "rootfs" / "kept", "x");
  Bundle bundle = Bundle::create(path, sampleSpec("second"));
  EXPECT_EQ(bundle.loadConfig().hostname, "second");
  EXPECT_TRUE(fs::exists(path / "rootfs" / "kept"));
}

TEST(Bundle, BytesAreWrittenUncheckedAndFailOnlyWhenRead) {
  testsupport::TemporaryDirectory directory;
  // A string_view selects the overload that stores the bytes as given, so even text that is not
  // JSON is written.
  Bundle bundle = Bundle::create(directory / "bundle", std::string_view("not json"));
  EXPECT_EQ(testsupport::readFile(bundle.configPath()), "not json");
  EXPECT_THROW(bundle.loadConfig(), JSONCoding::DecodingError);

  // This is valid JSON, so the failure comes from the missing ociVersion key and not from the
  // syntax.
  Bundle::create(directory / "bundle", std::string_view(R"({"hostname":"x"})"));
  try {
    bundle.loadConfig();
    ADD_FAILURE() << "a configuration without ociVersion read";
  } catch (const JSONCoding::DecodingError& error) {
    EXPECT_EQ(error.kind(), JSONCoding::DecodingError::Kind::keyNotFound);
  }
}

// load succeeds on an empty folder because it checks only that the path exists; the absent
// config.json is noticed by loadConfig, as a file system error.
TEST(Bundle, LoadNeedsSomethingAtThePath) {
  testsupport::TemporaryDirectory directory;
  Bundle empty = Bundle::load(directory.path());
  try {
    empty.loadConfig();
    ADD_FAILURE() << "a bundle without config.json loaded a configuration";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }

  auto missing = directory / "some" / "dir";
  try {
    Bundle::load(missing);
    ADD_FAILURE() << "a missing bundle loaded";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, "no bundle at " + missing.string());
    EXPECT_FALSE(error.cause);
  }
}

// The second remove must report the missing folder instead of counting it as success.
TEST(Bundle, RemoveDeletesEverythingAndFailsWhenAlreadyGone) {
  testsupport::TemporaryDirectory directory;
  Bundle bundle = Bundle::create(directory / "bundle", sampleSpec("box"));
  testsupport::writeFile(bundle.rootfsPath() / "file", "x");
  bundle.remove();
  EXPECT_FALSE(fs::exists(bundle.path()));
  try {
    bundle.remove();
    ADD_FAILURE() << "removing a removed bundle succeeded";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(Bundle, CreateFailsWithTheFileSystemsError) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "file", "in the way");
  // A regular file stands where a parent folder is needed, so no folder can be made below it.
  EXPECT_THROW(Bundle::create(directory / "file" / "bundle", sampleSpec("box")), fs::filesystem_error);

  // A folder where config.json goes: the folders stay behind.
  fs::create_directories(directory / "b2" / "config.json");
  EXPECT_THROW(Bundle::create(directory / "b2", sampleSpec("box")), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(directory / "b2" / "rootfs"));
}

TEST(FileManager, FileSizeOfTheItemItself) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "empty", "");
  testsupport::writeFile(directory / "five", "12345");
  // The target does not exist, and its 29-character name differs in length from the 5 bytes of
  // "five". A size that followed the link could not give the expected number.
  fs::create_symlink("five-but-a-longer-target-name", directory / "link");
  EXPECT_EQ(FileManager::fileSize(directory / "empty"), 0);
  EXPECT_EQ(FileManager::fileSize(directory / "five"), 5);
  EXPECT_EQ(FileManager::fileSize(directory / "missing"), std::nullopt);
  EXPECT_EQ(FileManager::fileSize(directory / "link"),
            static_cast<std::int64_t>(std::string("five-but-a-longer-target-name").size()));
}

}  // namespace
