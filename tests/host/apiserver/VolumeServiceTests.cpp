// The API server's volumes: real sparse ext4 images that e2fsck accepts, the
// refusals with the texts clients rely on, anonymous volumes, and what a
// restart keeps and a crash leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "APIServerTesting.h"
#include "ContainerResource/Bundle.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ResourceStores.h"
#include "apiserver/VolumeService.h"

namespace fs = std::filesystem;
using apiserver::VolumeService;
using ContainerResource::ContainerSnapshot;
using ContainerResource::VolumeConfiguration;
using StringMap = std::map<std::string, std::string>;
using apiservertest::errorOf;

namespace {

// Apparent is the file's length, allocated the space it takes on disk; a sparse image has a large
// first number and a small second one.
struct FileSizes {
  std::uint64_t apparent = 0;
  std::uint64_t allocated = 0;
};

FileSizes sizesOf(const fs::path& file) {
  struct stat status {};
  // A missing file gives two zeros, which fails the lower bounds in the tests.
  if (::stat(file.c_str(), &status) != 0) return {};
  return {static_cast<std::uint64_t>(status.st_size), static_cast<std::uint64_t>(status.st_blocks) * 512};
}

ContainerSnapshot containerMounting(const std::string& id, const std::string& volume) {
  auto snapshot = apiservertest::containerSnapshot(id);
  // Replaces the mounts instead of adding to them, so the named volume is the only one this
  // container uses.
  snapshot.configuration.mounts = {apiservertest::volumeMount(volume)};
  return snapshot;
}

// Order is kept, because the tests compare it with the order of creation.
std::vector<std::string> names(const std::vector<VolumeConfiguration>& volumes) {
  std::vector<std::string> result;
  for (const auto& volume : volumes) result.push_back(volume.name);
  return result;
}

// The fixture plays a server that can be restarted: the app root and the container list stay for
// the whole test, while `open` builds the stores and the service anew from what is on disk.
class Volumes : public ::testing::Test {
 protected:
  // The stores as the server opens them, and the service over them.
  VolumeService& open() {
    // The service goes first because it was made over `stores_->volumes`. Each call ends the
    // service returned by the call before, so a reference kept from earlier must not be used
    // afterwards.
    service_.reset();
    stores_ =
        std::make_unique<apiserver::ResourceStores>(appRoot_.path(), ContainerLog::Logger("volume-test"));
    // The container list is read through the callback rather than copied here, so a test may
    // change `containers_` after opening and the service sees the change.
    service_ = std::make_unique<VolumeService>(
        stores_->volumes, [this] { return containers_; }, ContainerLog::Logger("volume-test"));
    return *service_;
  }

  fs::path volumes() const { return apiserver::ResourceStores::volumesPath(appRoot_.path()); }

  void expectCleanFilesystem(const fs::path& image) {
    // Without e2fsck this check is left out and the rest of the test still runs.
    if (!testsupport::haveProgram("e2fsck")) return;
    // A forced check that is read-only and repairs nothing; it passes only with exit status 0.
    const auto check = testsupport::runCommand({"e2fsck", "-fn", image.string()});
    EXPECT_EQ(check.exitStatus, 0) << check.standardOutput << check.standardError;
  }

  // Members are destroyed in reverse order: the service, then the stores it uses, then the
  // containers its callback reads, and the directory last.
  testsupport::TemporaryDirectory appRoot_;
  std::vector<ContainerSnapshot> containers_;
  std::unique_ptr<apiserver::ResourceStores> stores_;
  std::unique_ptr<VolumeService> service_;
};

TEST_F(Volumes, AVolumeIsASparseExt4ImageOfTheAskedSize) {
  auto& service = open();
  const auto volume = service.create("data", "local", {{"size", "256M"}}, {{"tier", "db"}});
  const fs::path image = volumes() / "data" / "volume.img";
  EXPECT_EQ(volume.name, "data");
  EXPECT_EQ(volume.driver, "local");
  EXPECT_EQ(volume.format, "ext4");
  EXPECT_EQ(volume.source, image.string());
  EXPECT_EQ(volume.labels, (StringMap{{"tier", "db"}}));
  EXPECT_EQ(volume.options, (StringMap{{"size", "256M"}}));
  const auto sizes = sizesOf(image);
  // At least, not exactly: the image may be longer than the size asked for, as the block count of
  // the large volume below shows.
  EXPECT_GE(sizes.apparent, 256u << 20);
  // For a file of exactly 256 MiB the limit is 2684354 bytes, roughly 1 percent, which leaves room
  // for the filesystem's own tables but not for written-out empty blocks.
  EXPECT_LT(sizes.allocated, sizes.apparent / 100) << "the image is not sparse";
  // The reported size is what the volume takes on disk.
  ASSERT_TRUE(volume.sizeInBytes);
  // Measured on the volume's folder, not on the image alone, which is why the image's own
  // allocation is only a lower bound further down.
  EXPECT_EQ(*volume.sizeInBytes, ContainerResource::allocatedSize(volumes() / "data"));
  EXPECT_EQ(service.inspect("data").sizeInBytes, volume.sizeInBytes);
  EXPECT_EQ(service.diskUsage("data"), *volume.sizeInBytes);
  EXPECT_GE(*volume.sizeInBytes, sizes.allocated);
  expectCleanFilesystem(image);

  // The default size: 512 GiB, still sparse. (A full check of so large a
  // filesystem takes e2fsck most of a minute; its superblock says enough.)
  service.create("big", "local", {}, {});
  const auto big = sizesOf(volumes() / "big" / "volume.img");
  EXPECT_GE(big.apparent, ContainerResource::VolumeStorage::defaultVolumeSizeBytes);
  // 256 MiB is 1/2048 of the default size.
  EXPECT_LT(big.allocated, std::uint64_t(256) << 20);
  if (testsupport::haveProgram("dumpe2fs")) {
    const auto header =
        testsupport::runExpectingSuccess({"dumpe2fs", "-h", (volumes() / "big" / "volume.img").string()});
    // The search includes the column spacing that dumpe2fs prints, so the text must stay exactly
    // as it is.
    EXPECT_NE(header.find("Filesystem state:         clean"), std::string::npos) << header;
    EXPECT_NE(header.find("has_journal"), std::string::npos) << header;
    // In 4 KiB blocks, 512 GiB is 134217728 blocks. The expected count is 262144 higher, another 1
    // GiB, so the filesystem is larger than the size asked for.
    EXPECT_NE(header.find("Block count:              134479872"), std::string::npos) << header;
  }

  // A restart keeps both, in the order they were made.
  EXPECT_EQ(names(open().list()), (std::vector<std::string>{"data", "big"}));
  // Opened once more, so the labels come from the stored record and not from memory.
  EXPECT_EQ(open().inspect("data").labels, (StringMap{{"tier", "db"}}));
}

TEST_F(Volumes, AnEmptyNameMakesAnAnonymousVolume) {
  auto& service = open();
  const auto volume = service.create("", "local", {{"size", "16M"}}, {});
  expectCleanFilesystem(volume.source);
  // A generated name has to pass the same rule as one typed by a user.
  EXPECT_TRUE(ContainerResource::VolumeStorage::isValidVolumeName(volume.name));
  EXPECT_EQ(volume.name.size(), 36u);
  EXPECT_TRUE(volume.isAnonymous());
  // The service adds the label itself, with an empty value and nothing beside it, though the
  // request carried no labels.
  EXPECT_EQ(volume.labels, (StringMap{{std::string(VolumeConfiguration::anonymousLabel), ""}}));
  // One made the way run options make them: a generated name and the label.
  const auto name = ContainerResource::VolumeStorage::generateAnonymousVolumeName();
  // The name given here is not empty, so it is the label that makes a volume anonymous.
  EXPECT_TRUE(
      service
          .create(name, "local", {{"size", "16M"}}, {{std::string(VolumeConfiguration::anonymousLabel), ""}})
          .isAnonymous());
  // Both volumes are kept, so the two generated names were different.
  EXPECT_EQ(service.list().size(), 2u);
}

TEST_F(Volumes, RefusalsKeepNothing) {
  auto& service = open();
  // Has to exist first: it is the duplicate for the first case and the only entry that may remain
  // at the end.
  service.create("data", "local", {{"size", "16M"}}, {});
  // The whole text is compared, code and message, because clients depend on it. The sizes fail at
  // different points: `ten` is no number, `10` is read as 10 bytes and is below the minimum of
  // 1048576, and `1P` is valid as a size, 1125899906842624 bytes, but too large for the
  // filesystem.
  struct Case {
    std::string name, driver;
    StringMap options;
    std::string error;
  } cases[] = {
      {"data", "local", {}, "exists: \"volume 'data' already exists\""},
      {"-bad", "local", {}, "invalidArgument: \"invalid volume name '-bad'\""},
      {"a/b", "local", {}, "invalidArgument: \"invalid volume name 'a/b'\""},
      {"..", "local", {}, "invalidArgument: \"invalid volume name '..'\""},
      {"x", "nfs", {}, "invalidArgument: \"volume driver 'nfs' is not supported\""},
      {"x",
       "local",
       {{"fs", "xfs"}},
       "invalidArgument: \"volume driver local takes no option 'fs'; its only option is size\""},
      {"x", "local", {{"size", "ten"}}, "invalidArgument: \"invalid volume size 'ten': invalid size\""},
      {"x",
       "local",
       {{"size", "10"}},
       "invalidArgument: \"invalid volume size '10': a volume needs at least 1048576 bytes\""},
      {"x",
       "local",
       {{"size", "1P"}},
       "invalidArgument: \"invalid volume size '1P': cannot set filesystem size to 1125899906842624 bytes\""},
  };
  // No volume named `x` is ever created, so each case using that name meets its own refusal and
  // not the one for an existing volume.
  for (const auto& [name, driver, options, error] : cases)
    EXPECT_EQ(errorOf([&] { service.create(name, driver, options, {}); }), error) << name;
  EXPECT_EQ(names(service.list()), std::vector<std::string>{"data"});
  // The listing shows the records and this shows the folders; a refused request may leave neither
  // behind.
  EXPECT_EQ(testsupport::namesIn(volumes()), std::vector<std::string>{"data"});
}

TEST_F(Volumes, DeletionRefusesAVolumeInUseAndRemovesEverythingElse) {
  auto& service = open();
  service.create("data", "local", {{"size", "16M"}}, {});
  service.create("scratch", "local", {{"size", "16M"}}, {});
  // Set after `open`, and still seen by the deletion below through the service's callback.
  containers_ = {containerMounting("db", "data")};
  EXPECT_EQ(
      errorOf([&] { service.delete_("data"); }),
      "invalidState: \"volume 'data' is currently in use and cannot be accessed by another container, or "
      "deleted\"");
  EXPECT_EQ(errorOf([&] { service.delete_("nosuch"); }), "notFound: \"volume 'nosuch' not found\"");
  EXPECT_EQ(errorOf([&] { service.inspect("nosuch"); }), "notFound: \"volume 'nosuch' not found\"");
  // A name containing a path gets the same answer as an unknown one, even though a volume called
  // `data` exists.
  EXPECT_EQ(errorOf([&] { service.diskUsage("../data"); }), "notFound: \"volume '../data' not found\"");
  // No container mounts this one, so both its folder and its record go. The reopened listing below
  // confirms the record was removed from disk too.
  service.delete_("scratch");
  EXPECT_EQ(testsupport::namesIn(volumes()), std::vector<std::string>{"data"});
  EXPECT_EQ(names(open().list()), std::vector<std::string>{"data"});
}

TEST_F(Volumes, AStartRemovesWhatACrashLeft) {
  open().create("kept", "local", {{"size", "16M"}}, {});
  // A volume whose image was being made, and one whose record was gone when
  // the crash came.
  fs::create_directories(volumes() / "half-made");
  // An image without a record, as when a crash comes before the record is written.
  testsupport::writeFile(volumes() / "half-made" / "volume.img", "partial");
  // The opposite case, a deletion cut short. On disk both look alike to the next start: a folder
  // that no record names.
  fs::create_directories(volumes() / "half-gone");
  // Opening again is the restart that does the cleaning. The result must hold in the records and
  // in the folders, with `kept` untouched.
  auto& service = open();
  EXPECT_EQ(names(service.list()), std::vector<std::string>{"kept"});
  EXPECT_EQ(testsupport::namesIn(volumes()), std::vector<std::string>{"kept"});
  // The name is free again.
  EXPECT_EQ(service.create("half-made", "local", {{"size", "16M"}}, {}).name, "half-made");
}

}  // namespace
