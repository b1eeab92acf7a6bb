/*
 * Exercises Bundle, a directory that holds a container's kernel, filesystem images and JSON
 * records. Bundle::create copies the sources and writes the records in a fixed order, and the
 * accessors read them back from disk. The tests compare the exact set of files, their contents and
 * what is left behind when a step fails. Further tests cover path building, deletion and
 * allocatedSize, which need no full bundle.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ContainerResource/Bundle.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using namespace ContainerResource;

// Lists one level only. A set makes the comparison independent of the unspecified order of
// directory_iterator, and comparing whole sets also catches files that should not be there.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A kernel file, an initial filesystem image and a root filesystem image in
// a temporary directory, and a bundle directory beside them.
class BundleTest : public ::testing::Test {
 protected:
  // Each source has different contents, so a copy under the wrong name would show when read back.
  void SetUp() override {
    testsupport::writeFile(sources / "vmlinux", "kernel image");
    testsupport::writeFile(sources / "init.ext4", "init image");
    testsupport::writeFile(sources / "root.ext4", "root image");
  }

  Vantrel::Kernel kernel() const {
    return Vantrel::Kernel(sources / "vmlinux", Vantrel::SystemPlatform::linuxArm,
                           Vantrel::Kernel::CommandLine({"console=hvc0"}, {"--debug"}));
  }
  Filesystem initfs() const {
    return Filesystem::block("ext4", (sources / "init.ext4").string(), "/", {"ro"});
  }
  // Options are a parameter because the clone step may add "ro" to them, and tests need to see
  // what was there before.
  Filesystem rootfs(std::vector<std::string> options = {}) const {
    return Filesystem::block("ext4", (sources / "root.ext4").string(), "/", std::move(options));
  }

  testsupport::TemporaryDirectory sources;
  testsupport::TemporaryDirectory bundles;
  // Neither "parent" nor "bundle" exists yet, so create has to make the intermediate directories
  // too. It must stay declared after bundles, which it reads.
  const fs::path path = bundles / "parent" / "bundle";
};

TEST_F(BundleTest, MinimalBundleHoldsTheKernelAndInitialFilesystemOnly) {
  // With no configuration, root filesystem or options, the matching records are skipped instead of
  // being written empty.
  Bundle bundle = Bundle::create(path, initfs(), kernel(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(bundle.path(), path);
  EXPECT_EQ(entries(path), (std::set<std::string>{"kernel.bin", "kernel.json", "initfs.ext4"}));
  EXPECT_EQ(testsupport::readFile(path / "kernel.bin"), "kernel image");
  EXPECT_EQ(testsupport::readFile(path / "initfs.ext4"), "init image");

  // The record names the bundle's copy, written compactly with escaped slashes.
  Vantrel::Kernel stored = bundle.kernel();
  EXPECT_EQ(stored.path, path / "kernel.bin");
  EXPECT_EQ(stored.commandLine.initArgs, std::vector<std::string>{"--debug"});
  std::string text = testsupport::readFile(path / "kernel.json");
  // rfind with position 0 is a starts-with test: the path is the first key and is stored as a file
  // URL.
  EXPECT_EQ(text.rfind(R"({"path":"file:\/\/)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(\/parent\/bundle\/kernel.bin")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // A try block is used in place of EXPECT_THROW because the error code matters too: the absent
  // config.json must be reported as a missing file.
  try {
    bundle.configuration();
    ADD_FAILURE() << "read a configuration that was never written";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(BundleTest, AnExistingKernelCopyStopsCreationBeforeAnythingElse) {
  fs::create_directories(path);
  testsupport::writeFile(path / "kernel.bin", "older");
  // All the optional arguments are given, so the lack of any other file shows that copying the
  // kernel comes first. That copy refuses to overwrite, and the older contents survive.
  EXPECT_THROW(Bundle::create(path, initfs(), kernel(), recordtests::sampleConfiguration(), rootfs(),
                              ContainerCreateOptions::default_),
               fs::filesystem_error);
  EXPECT_EQ(entries(path), std::set<std::string>{"kernel.bin"});
  EXPECT_EQ(testsupport::readFile(path / "kernel.bin"), "older");
}

TEST_F(BundleTest, InitialFilesystemMustBeAnExt4BlockImage) {
  struct Case {
    Filesystem fs;
    std::string failure;
  };
  // A volume is refused even with format "ext4", since the kind is checked before the format. The
  // format comparison is case-sensitive, so "EXT4" fails with the second message.
  const std::vector<Case> cases = {
      {Filesystem::virtiofs(sources.path().string(), "/", {}),
       "vantrel: invalidArgument: \"invalid filesystem type for initial filesystem\""},
      {Filesystem::volume("v", "ext4", (sources / "init.ext4").string(), "/", {}),
       "vantrel: invalidArgument: \"invalid filesystem type for initial filesystem\""},
      {Filesystem::block("EXT4", (sources / "init.ext4").string(), "/", {}),
       "vantrel: invalidArgument: \"ext4 is the only supported format for initial filesystem\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs its own directory: the kernel copy left by the previous one would stop
    // creation before the filesystem check is reached.
    fs::path target = bundles / ("b" + std::to_string(n++));
    EXPECT_EQ(recordtests::failureOf([&] {
                Bundle::create(target, c.fs, kernel(), recordtests::sampleConfiguration(), std::nullopt,
                               std::nullopt);
              }),
              c.failure);
    // What was written before the check stays.
    EXPECT_EQ(entries(target), (std::set<std::string>{"kernel.bin", "kernel.json"}));
  }
}

TEST_F(BundleTest, OverrideIsRecordedAsItIsAndNoRootImageIsCopied) {
  Filesystem override = Filesystem::block("ext4", "/elsewhere/custom.ext4", "/", {});
  // Both a root filesystem and an override are passed. The override wins: no rootfs.ext4 appears,
  // and rootfs.json names the override's own source.
  Bundle bundle = Bundle::create(path, initfs(), kernel(), recordtests::sampleConfiguration(), rootfs(),
                                 ContainerCreateOptions(true, override));
  EXPECT_EQ(entries(path), (std::set<std::string>{"kernel.bin", "kernel.json", "initfs.ext4", "config.json",
                                                  "rootfs.json", "options.json"}));
  EXPECT_EQ(testsupport::readFile(path / "rootfs.json"),
            R"({"type":{"block":{"format":"ext4","cache":{"on":{}},"sync":{"fsync":{}}}},)"
            R"("source":"\/elsewhere\/custom.ext4","destination":"\/","options":[]})");
  // The override is stored a second time, nested in the options, in the same form as in
  // rootfs.json.
  EXPECT_EQ(testsupport::readFile(path / "options.json"),
            R"({"autoRemove":true,"rootFsOverride":{"type":{"block":{"format":"ext4","cache":{"on":{}},)"
            R"("sync":{"fsync":{}}}},"source":"\/elsewhere\/custom.ext4","destination":"\/","options":[]}})");
  EXPECT_EQ(bundle.containerRootfs().source, "/elsewhere/custom.ext4");
}

TEST_F(BundleTest, ReadOnlyConfigurationClonesTheRootImageWithRo) {
  ContainerConfiguration configuration = recordtests::sampleConfiguration();
  // This flag is what makes create clone the root image read-only; the options passed in hold just
  // "noatime".
  configuration.readOnly = true;
  Bundle bundle = Bundle::create(path, initfs(), kernel(), configuration, rootfs({"noatime"}),
                                 ContainerCreateOptions::default_);
  EXPECT_EQ(entries(path), (std::set<std::string>{"kernel.bin", "kernel.json", "initfs.ext4", "config.json",
                                                  "rootfs.ext4", "rootfs.json", "options.json"}));
  EXPECT_EQ(testsupport::readFile(path / "rootfs.ext4"), "root image");
  Filesystem root = bundle.containerRootfs();
  // The record points at the bundle's copy, not at the image it was cloned from.
  EXPECT_EQ(root.source, bundle.containerRootfsBlock().string());
  // "ro" is appended after the caller's options, whose order is kept.
  EXPECT_EQ(root.options, (std::vector<std::string>{"noatime", "ro"}));
  // The absent override has no key at all, where the test above has a nested record.
  EXPECT_EQ(testsupport::readFile(path / "options.json"), R"({"autoRemove":false})");
  EXPECT_TRUE(bundle.configuration().readOnly);
  EXPECT_EQ(bundle.load<ContainerCreateOptions>("options.json").autoRemove(), false);
}

TEST_F(BundleTest, RootImageIsWritableWithoutAConfiguration) {
  // Without a configuration there is no read-only flag to consult, so the clone gets no "ro".
  Bundle bundle = Bundle::create(path, initfs(), kernel(), std::nullopt, rootfs(), std::nullopt);
  EXPECT_EQ(entries(path), (std::set<std::string>{"kernel.bin", "kernel.json", "initfs.ext4", "rootfs.ext4",
                                                  "rootfs.json"}));
  EXPECT_TRUE(bundle.containerRootfs().options.empty());
}

TEST_F(BundleTest, CloningTheRootImageAddsRoOnce) {
  // The constructor only takes a path, so the directory has to exist before cloning into it.
  fs::create_directories(path);
  Bundle bundle(path);
  // Asks for read-only while "ro" is already among the options: it is neither repeated nor moved.
  bundle.cloneContainerRootFs(rootfs({"ro", "noexec"}), true);
  EXPECT_EQ(bundle.containerRootfs().options, (std::vector<std::string>{"ro", "noexec"}));
  // A second clone finds the image in place and leaves the record alone.
  EXPECT_THROW(bundle.cloneContainerRootFs(rootfs(), false), fs::filesystem_error);
  EXPECT_EQ(bundle.containerRootfs().options, (std::vector<std::string>{"ro", "noexec"}));

  // Writes only the record, with no image involved, so it replaces an existing one where a second
  // clone fails.
  bundle.setContainerRootFs(Filesystem::tmpfs("/", {}));
  EXPECT_TRUE(bundle.containerRootfs().isTmpfs());
}

TEST_F(BundleTest, ConfigurationIsReplacedWhole) {
  // The first id is longer than the "x1" that replaces it, so a write that failed to truncate the
  // old file would leave a tail and break the exact comparison below.
  Bundle bundle = Bundle::create(path, initfs(), kernel(), recordtests::sampleConfiguration("first-name"),
                                 std::nullopt, std::nullopt);
  bundle.set(recordtests::sampleConfiguration("x1"));
  EXPECT_EQ(bundle.configuration().id, "x1");
  std::string text = testsupport::readFile(path / "config.json");
  EXPECT_EQ(text, JSONCoding::encode(bundle.configuration(), recordFileStyle));
  EXPECT_EQ(text.find("first-name"), std::string::npos);

  // The good configuration was read a moment ago, so this failure also shows that configuration()
  // goes back to the file and keeps no cached value.
  testsupport::writeFile(path / "config.json", "{not json");
  EXPECT_THROW(bundle.configuration(), JSONCoding::DecodingError);
}

TEST(BundleLocations, NamesJoinedOntoThePathWithoutTouchingTheDisk) {
  Bundle bundle("/b");
  EXPECT_EQ(bundle.bootlog(), "/b/revovid.log");
  EXPECT_EQ(bundle.containerRootfsBlock(), "/b/rootfs.ext4");
  EXPECT_EQ(bundle.containerLog(), "/b/stdio.log");
  EXPECT_EQ(bundle.filePath("options.json"), "/b/options.json");

  // Derived from the bundle path alone. No record is read, so format, modes, destination and "ro"
  // are constants of the method.
  Filesystem initfs = bundle.initialFilesystem();
  EXPECT_EQ(initfs.type,
            Filesystem::FSType::block("ext4", Filesystem::CacheMode::on, Filesystem::SyncMode::fsync));
  EXPECT_EQ(initfs.source, "/b/initfs.ext4");
  EXPECT_EQ(initfs.destination, "/");
  EXPECT_EQ(initfs.options, std::vector<std::string>{"ro"});

  // A relative bundle path is made absolute against the working directory and its "." part is
  // dropped, so the source does not depend on a later change of directory.
  EXPECT_EQ(Bundle("relative/./b").initialFilesystem().source,
            (fs::current_path() / "relative/b/initfs.ext4").string());
}

TEST(BundleRemoval, DeletesEverythingAndFailsWhenAlreadyGone) {
  testsupport::TemporaryDirectory directory;
  fs::create_directories(directory / "b/inner");
  testsupport::writeFile(directory / "b/inner/file", "x");
  Bundle bundle(directory / "b");
  bundle.delete_();
  EXPECT_FALSE(fs::exists(directory / "b"));
  // Deleting twice is an error. std::filesystem::remove_all alone would not report this, as it
  // returns 0 for a missing path.
  EXPECT_THROW(bundle.delete_(), fs::filesystem_error);
}

TEST(AllocatedSizes, CountsVisibleItemsBelowTheDirectory) {
  testsupport::TemporaryDirectory directory;
  const std::string block(64 * 1024, 'x');
  fs::create_directories(directory / "tree/sub");
  fs::create_directories(directory / "tree/.hidden-dir");
  testsupport::writeFile(directory / "tree/a", block);
  testsupport::writeFile(directory / "tree/sub/b", block);
  testsupport::writeFile(directory / "tree/sub/c", block);
  // Each hidden file is 1 MiB, four times the upper limit checked below, so counting even one
  // fails the test. The link points at one of them for the same reason.
  testsupport::writeFile(directory / "tree/.hidden", std::string(1 << 20, 'h'));
  testsupport::writeFile(directory / "tree/.hidden-dir/d", std::string(1 << 20, 'h'));
  fs::create_symlink(directory / "tree/.hidden", directory / "tree/link");  // the link itself, not its target

  std::uint64_t size = allocatedSize(directory / "tree");
  // Allocated space depends on the filesystem's block size, so a range is checked: three files of
  // 65536 bytes give at least 196608, and the 64 KiB of slack puts the limit at 262144.
  EXPECT_GE(size, 3u * block.size());
  EXPECT_LT(size, 3u * block.size() + 64 * 1024) << "hidden items or link targets were counted";

  // A missing path, a plain file and an empty directory all give 0 and do not throw, so 0 can't be
  // read as proof that the directory exists.
  EXPECT_EQ(allocatedSize(directory / "missing"), 0u);
  EXPECT_EQ(allocatedSize(directory / "tree/a"), 0u);
  fs::create_directories(directory / "empty");
  EXPECT_EQ(allocatedSize(directory / "empty"), 0u);
}

}  // namespace
