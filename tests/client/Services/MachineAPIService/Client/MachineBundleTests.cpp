// The machine bundle on disk: what create and sync write, how the marker and
// the older form of "config.json" are read, and the root filesystem's copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineBundle.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

using namespace MachineAPIClient;

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Templates and bundles share one temporary directory, and GoogleTest builds a new fixture for
// each test, so a test may damage either without affecting the next.
class MachineBundleTest : public ::testing::Test {
 protected:
  // The bundle's directory is left unmade, so create has to make it along with its missing parent
  // "machines".
  void SetUp() override {
    fs::create_directories(resources_ / "templates");
    writeFile(resources_ / "templates" / "init", "#!/bin/sh\n# init v1\n");
    writeFile(resources_ / "templates" / "create-user.sh", "#!/bin/sh\n# template\n");
  }

  fs::path templates() const { return resources_ / "templates"; }
  fs::path bundlePath() const { return resources_ / "machines" / "dev"; }

  // The digest is 64 zeros because a sha256 digest has 64 hexadecimal digits; no image content
  // stands behind it.
  static MachineConfiguration configuration(const std::string& id = "dev") {
    return MachineConfiguration(
        id,
        JSONCoding::decode<ContainerResource::ImageDescription>(
            R"({"reference":"alpine","descriptor":{"mediaType":"m","digest":"sha256:)" +
            std::string(64, '0') + R"(","size":1}})"),
        VantrelOCI::Platform("arm64", "linux"), UserSetup{.username = "ada", .uid = 501, .gid = 20});
  }

  MachineBundle create(const std::optional<MachineResources>& resources = std::nullopt) {
    return MachineBundle::create(bundlePath(), configuration(), templates(), resources,
                                 ContainerPersistence::MachineConfig());
  }

  testsupport::TemporaryDirectory resources_;
};

TEST_F(MachineBundleTest, CreateWritesTheLayout) {
  // Taken before create, so the recorded date can be checked against a lower bound without a fixed
  // clock.
  const auto before = JSONCoding::Date::now();
  const MachineBundle bundle = create();
  EXPECT_EQ(bundle.configuration().id, "dev");
  EXPECT_EQ(bundle.configuration().userSetup, (UserSetup{.username = "ada", .uid = 501, .gid = 20}));
  ASSERT_TRUE(bundle.createdDate());
  EXPECT_GE(*bundle.createdDate(), before);
  // Both sides are compared as encoded JSON, which covers whatever fields the encoding writes.
  EXPECT_EQ(JSONCoding::encode(bundle.bootConfig()),
            JSONCoding::encode(ContainerPersistence::MachineConfig()));
  EXPECT_EQ(readFile(bundlePath() / "sbin.machine" / "init"), "#!/bin/sh\n# init v1\n");
  EXPECT_EQ(readFile(bundlePath() / "sbin.machine" / "create-user.sh"), "#!/bin/sh\n# template\n");
  // The marker starts out empty, which reads as not yet initialized.
  EXPECT_EQ(readFile(bundlePath() / "machine.initialized"), "");
  EXPECT_EQ(bundle.bootLog(), bundlePath() / "revovid.log");
  EXPECT_EQ(bundle.stdioLog(), bundlePath() / "stdio.log");
  // No root filesystem has been set yet, so there is no size to report, and that is an empty value
  // rather than zero or an error.
  EXPECT_EQ(bundle.diskSize(), std::nullopt);
}

TEST_F(MachineBundleTest, TheImagesSetupScriptReplacesTheTemplate) {
  create(MachineResources{.shell = "/bin/ash", .setupScript = "#!/bin/sh\necho image\n"});
  const fs::path script = bundlePath() / "sbin.machine" / "create-user.sh";
  EXPECT_EQ(readFile(script), "#!/bin/sh\necho image\n");
  // The mask keeps the nine permission bits and leaves out the set-user-ID, set-group-ID and
  // sticky bits. The script must be executable although it came as text from the image.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // Resources that name only a shell still fall back to the template. This needs a path of its
  // own, since create refuses a bundle that already has an init.
  const MachineBundle withoutScript =
      MachineBundle::create(resources_ / "other", configuration("other"), templates(),
                            MachineResources{.shell = "/bin/ash"}, ContainerPersistence::MachineConfig());
  EXPECT_EQ(readFile(withoutScript.path / "sbin.machine" / "create-user.sh"), "#!/bin/sh\n# template\n");
}

TEST_F(MachineBundleTest, CreateStopsWhereInitExists) {
  // The leftover init makes create fail midway, which shows its order: both configuration files
  // are written before init is copied, and the marker comes after. A failed create therefore
  // leaves a partial bundle, and the missing marker sets it apart from a finished one.
  fs::create_directories(bundlePath() / "sbin.machine");
  writeFile(bundlePath() / "sbin.machine" / "init", "old");
  EXPECT_THROW(create(), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(bundlePath() / "config.json"));
  EXPECT_TRUE(fs::exists(bundlePath() / "boot-config.json"));
  EXPECT_FALSE(fs::exists(bundlePath() / "machine.initialized"));
}

TEST_F(MachineBundleTest, TheMarkerReadsAsItsFirstCharacter) {
  const MachineBundle bundle = create();
  // Only the first character decides: "10" counts as initialized because it starts with 1. The
  // byte 0xff is not valid UTF-8 and must read as false instead of throwing.
  const struct {
    std::string text;
    bool initialized;
  } cases[] = {{"", false}, {"1", true}, {"1\n", true}, {"0", false}, {"10", true}, {"\xff", false}};
  for (const auto& [text, initialized] : cases) {
    writeFile(bundlePath() / "machine.initialized", text);
    EXPECT_EQ(bundle.initialized(), initialized) << text;
  }
  // A missing marker reads as false too, not as an error.
  fs::remove(bundlePath() / "machine.initialized");
  EXPECT_FALSE(bundle.initialized());
}

TEST_F(MachineBundleTest, SyncRefreshesInitAndKeepsWhatTheMachineMade) {
  create(MachineResources{.setupScript = "#!/bin/sh\necho image\n"});
  writeFile(bundlePath() / "machine.initialized", "1");
  // Changing the template after create lets the checks tell a refreshed init from the one copied
  // first. The setup script and the marker must survive sync, as they hold the image's choice and
  // the machine's progress.
  writeFile(templates() / "init", "#!/bin/sh\n# init v2\n");
  MachineBundle::sync(bundlePath(), templates());
  EXPECT_EQ(readFile(bundlePath() / "sbin.machine" / "init"), "#!/bin/sh\n# init v2\n");
  EXPECT_EQ(readFile(bundlePath() / "sbin.machine" / "create-user.sh"), "#!/bin/sh\necho image\n");
  EXPECT_EQ(readFile(bundlePath() / "machine.initialized"), "1");

  // A bundle that lost its support files gets them back.
  fs::remove_all(bundlePath() / "sbin.machine");
  fs::remove(bundlePath() / "machine.initialized");
  // sync is given no resources, so a lost setup script comes back as the template and not as the
  // image's own script.
  MachineBundle::sync(bundlePath(), templates());
  EXPECT_EQ(readFile(bundlePath() / "sbin.machine" / "create-user.sh"), "#!/bin/sh\n# template\n");
  EXPECT_EQ(readFile(bundlePath() / "machine.initialized"), "");
}

TEST_F(MachineBundleTest, ConfigurationKeepsTheCreationDateAndReadsTheOlderForm) {
  const MachineBundle bundle = create();
  const auto created = bundle.createdDate();
  // Setting the configuration again must carry the date over from the file instead of stamping a
  // new one.
  bundle.set(configuration());
  EXPECT_EQ(bundle.createdDate(), created);

  // The older form is the bare configuration, without the object that wraps it under
  // "configuration" beside the date.
  writeFile(bundlePath() / "config.json", JSONCoding::encode(configuration()));
  EXPECT_EQ(bundle.configuration().id, "dev");
  EXPECT_EQ(bundle.createdDate(), std::nullopt);
  // Writing turns the older form into the wrapped one. The unknown date stays out of the file, so
  // a later read still gives none rather than the time of the rewrite.
  bundle.set(configuration());
  EXPECT_EQ(readFile(bundlePath() / "config.json").find("createdDate"), std::string::npos);
  EXPECT_NE(readFile(bundlePath() / "config.json").find("\"configuration\""), std::string::npos);

  // A bad name does not decode in either form.
  writeFile(bundlePath() / "config.json", R"({"configuration":{"id":"a_b"}})");
  EXPECT_ANY_THROW(bundle.configuration());
}

TEST_F(MachineBundleTest, RootFilesystemIsASparseCopy) {
  const MachineBundle bundle = create();
  const fs::path source = resources_ / "snapshot.ext4";
  {
    // 64 MiB long with one block of data: a copy that fills holes would show.
    testsupport::writeFile(source, "data");
    // Growing the file from 4 bytes to 67108864 leaves a hole on file systems that support sparse
    // files.
    fs::resize_file(source, 64 << 20);
  }
  const auto filesystem = ContainerResource::Filesystem::block("ext4", source.string(), "/", {"ro"});
  // The true flag records the file system as read-only, and "ro" is listed once even though the
  // options already hold it.
  bundle.setMachineRootFs(filesystem, true);
  const auto recorded = bundle.machineRootfs();
  EXPECT_EQ(recorded.source, (bundlePath() / "rootfs.ext4").string());
  EXPECT_EQ(recorded.options, std::vector<std::string>{"ro"});
  EXPECT_EQ(fs::file_size(bundlePath() / "rootfs.ext4"), 64u << 20);
  // The file's length is the full 64 MiB, but diskSize counts the space really taken, which must
  // stay below 1 MiB. A copy that wrote out the hole would exceed that.
  ASSERT_TRUE(bundle.diskSize());
  EXPECT_LT(*bundle.diskSize(), 1u << 20);
  // The copy is refused where one exists.
  EXPECT_THROW(bundle.setMachineRootFs(filesystem, false), fs::filesystem_error);

  // The earlier copy has to go first, since an existing one is refused. Starting from empty
  // options then shows that the flag alone adds "ro".
  fs::remove(bundlePath() / "rootfs.ext4");
  bundle.setMachineRootFs(ContainerResource::Filesystem::block("ext4", source.string(), "/", {}), true);
  EXPECT_EQ(bundle.machineRootfs().options, std::vector<std::string>{"ro"});
}

TEST_F(MachineBundleTest, MarkerThatCannotBeWrittenIsNamed) {
  // A directory in the marker's place cannot be replaced by a file.
  fs::create_directories(bundlePath() / "machine.initialized" / "busy");
  // The entry "busy" keeps the directory from being empty, so it cannot simply be replaced. The
  // error has to name the marker's path and carries no cause.
  try {
    create();
    ADD_FAILURE() << "the marker was written over a directory";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
    EXPECT_EQ(error.message, "failed to create " + (bundlePath() / "machine.initialized").string());
    EXPECT_FALSE(error.cause);
  }
}

TEST_F(MachineBundleTest, DeleteRemovesEverything) {
  const MachineBundle bundle = create();
  bundle.delete_();
  EXPECT_FALSE(fs::exists(bundlePath()));
}

}  // namespace
