// What the API server reports from its stores: disk usage of images,
// containers and volumes, and the containers a list request asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ContainerResource/Bundle.h"
#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/OwnedDirectory.h"
#include "apiserver/ContainerListing.h"
#include "apiserver/DiskUsage.h"

using ContainerResource::ContainerSnapshot;
using ContainerResource::RuntimeStatus;
namespace fs = std::filesystem;

namespace {

ContainerSnapshot container(const std::string& id, RuntimeStatus status, const std::string& image = "none",
                            const std::vector<std::string>& volumes = {},
                            const std::map<std::string, std::string>& labels = {}) {
  // The fixture file fills every field the tests don't care about. Id, status and labels are
  // replaced, while volume mounts are added to those the fixture already has.
  auto snapshot = JSONCoding::decode<ContainerSnapshot>(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  snapshot.configuration.id = id;
  snapshot.status = status;
  snapshot.configuration.labels = labels;
  // Only the reference changes; the descriptor stays the fixture's. A container is thus tied to a
  // stored image by its name, not by a matching digest.
  snapshot.configuration.image =
      ContainerResource::ImageDescription(image, snapshot.configuration.image.descriptor());
  for (const auto& volume : volumes)
    snapshot.configuration.mounts.push_back(
        ContainerResource::Filesystem::volume(volume, "ext4", "/v/" + volume, "/data/" + volume, {}));
  return snapshot;
}

// `st_blocks` counts units of 512 bytes whatever the filesystem's block size is. The result is
// therefore the space taken on disk, which can differ from the file's length. A file that can't be
// read counts as 0.
std::uint64_t allocated(const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) * 512 : 0;
}

// A file of that many bytes written (not sparse).
void filled(const fs::path& path, std::size_t size) {
  // The parents may not exist yet, and opening a file for writing doesn't create them.
  fs::create_directories(path.parent_path());
  testsupport::writeFile(path, std::string(size, 'z'));
}

TEST(DiskUsage, NothingStoredIsAllZero) {
  testsupport::TemporaryDirectory appRoot;
  // The directory is empty, without even the store's folders, so missing folders have to count as
  // zero rather than fail.
  const auto stats = apiserver::diskUsage(appRoot.path(), {}, {});
  EXPECT_EQ(stats, ContainerAPIClient::DiskUsageStats{});
}

// What a killed pull, unpack or load left takes space that can all go; the
// work of a live operation is none of that.
TEST(DiskUsage, WorkNobodyOwnsAnyMoreIsReclaimable) {
  testsupport::TemporaryDirectory appRoot;
  // A download cut off leaves a hidden partial file.
  filled(appRoot / "content/ingest/dead-pull/.0123.partial", 70000);
  // Each leftover has its own size, so a total that misses one or takes the wrong one can't match
  // by chance.
  filled(appRoot / "snapshots/ingest/dead-unpack/snapshot", 50000);
  filled(appRoot / "scratch/dead-load/blobs/sha256/layer", 30000);
  // Keeps its claim on the directory as long as this object lives, so it must stay in scope until
  // the usage has been taken.
  const VantrelOS::OwnedDirectory live(appRoot / "content/ingest", "live-pull");
  filled(live.path() / "blob", 90000);
  // Expected sizes are measured on disk instead of written as numbers, because allocation rounds
  // up to blocks and depends on the filesystem underneath.
  const std::uint64_t left = allocated(appRoot / "content/ingest/dead-pull/.0123.partial") +
                             allocated(appRoot / "snapshots/ingest/dead-unpack/snapshot") +
                             allocated(appRoot / "scratch/dead-load/blobs/sha256/layer");
  const auto images = apiserver::diskUsage(appRoot.path(), {}, {}).images;
  // Leftovers add bytes but are no images, so the count stays 0.
  EXPECT_EQ(images.total, 0);
  // Equal to the dead work alone: the live pull's 90000 bytes are left out of the size as well as
  // out of the reclaimable part.
  EXPECT_EQ(images.sizeInBytes, left);
  EXPECT_EQ(images.reclaimable, left);
}

TEST(DiskUsage, SharedContentCountsOnceAndWhatIsInUseIsNotReclaimable) {
  testsupport::TemporaryDirectory appRoot;
  Vantrel::ImageStore store(appRoot.path());
  // Identical text gives both images the same layer, stored under one digest. The other layers
  // differ in letter and length, so each belongs to one image.
  const std::string shared(40000, 's');
  // Set inside the builder callback below, since the manifest's digest is needed afterwards to
  // name the snapshot folder.
  VantrelOCI::Descriptor unusedManifest;
  imagetest::recordImage(store, "used:1", [&](imagetest::ImageBuilder& builder) {
    return builder.manifest(builder.config(imagetest::linuxArm64),
                            {builder.layer(shared), builder.layer(std::string(90000, 'u'))});
  });
  const auto unused = imagetest::recordImage(store, "unused:1", [&](imagetest::ImageBuilder& builder) {
    unusedManifest = builder.manifest(builder.config(imagetest::linuxAmd64),
                                      {builder.layer(shared), builder.layer(std::string(150000, 'n'))});
    return unusedManifest;
  });
  // The unused image's manifest was unpacked.
  filled(appRoot / "snapshots" / imagetest::hexOf(unusedManifest.digest) / "snapshot", 70000);

  const auto blobs = appRoot / "content" / "blobs" / "sha256";
  std::uint64_t everything = 0;
  // Walks the files on disk instead of the images, so a blob used by both images is added once.
  for (const auto& name : imagetest::blobNames(blobs)) everything += allocated(blobs / name);
  const auto snapshotBytes =
      ContainerResource::allocatedSize(appRoot / "snapshots" / imagetest::hexOf(unusedManifest.digest));
  // What deleting the unused image would free: its snapshot and the blobs that the used image
  // doesn't refer to. The shared layer is skipped because `used:1` still needs it.
  std::uint64_t onlyUnused = snapshotBytes;
  const auto usedDigests = store.get("used:1").referencedDigests();
  for (const auto& hex : unused.referencedDigests())
    if (std::find(usedDigests.begin(), usedDigests.end(), hex) == usedDigests.end())
      onlyUnused += allocated(blobs / hex);

  // Containers: one stopped (made from the used image, mounting "kept"), one running.
  filled(appRoot / "containers" / "stopped" / "rootfs.ext4", 120000);
  filled(appRoot / "containers" / "running" / "rootfs.ext4", 60000);
  filled(appRoot / "volumes" / "kept" / "volume.img", 30000);
  filled(appRoot / "volumes" / "loose" / "volume.img", 50000);
  // The stopped container is what keeps `used:1` and `kept` in use, so being stopped doesn't
  // release an image or a volume. The running one names the image `none`, which is not in the
  // store, and mounts no volume of this test.
  const std::vector containers{container("stopped", RuntimeStatus::stopped, "used:1", {"kept"}),
                               container("running", RuntimeStatus::running)};
  // The source path `/v/...` doesn't exist; the sizes expected below come from the volume's folder
  // under the app root.
  auto volume = [](const std::string& name) {
    return ContainerResource::VolumeConfiguration(name, "local", "ext4", "/v/" + name, {}, {}, {},
                                                  std::nullopt);
  };

  const auto stats = apiserver::diskUsage(appRoot.path(), containers, {volume("kept"), volume("loose")});
  EXPECT_EQ(stats.images.total, 2);
  // Only `used:1` is named by a container.
  EXPECT_EQ(stats.images.active, 1);
  // The unpacked snapshot counts towards the images, next to their blobs.
  EXPECT_EQ(stats.images.sizeInBytes, everything + snapshotBytes);
  EXPECT_EQ(stats.images.reclaimable, onlyUnused);
  // Guards the expected values themselves: were the two sums equal, the check above couldn't tell
  // content in use from content that can go.
  EXPECT_LT(stats.images.reclaimable, stats.images.sizeInBytes);

  const auto stoppedBytes = ContainerResource::allocatedSize(appRoot / "containers" / "stopped");
  EXPECT_EQ(stats.containers.total, 2);
  EXPECT_EQ(stats.containers.active, 1);
  EXPECT_EQ(stats.containers.sizeInBytes,
            stoppedBytes + ContainerResource::allocatedSize(appRoot / "containers" / "running"));
  // For containers it is the status that decides: the stopped one can be removed, the running one
  // can't.
  EXPECT_EQ(stats.containers.reclaimable, stoppedBytes);

  EXPECT_EQ(stats.volumes.total, 2);
  EXPECT_EQ(stats.volumes.active, 1);
  // `loose` is mounted by no container, so all of its folder can go.
  EXPECT_EQ(stats.volumes.reclaimable, ContainerResource::allocatedSize(appRoot / "volumes" / "loose"));
  EXPECT_EQ(stats.volumes.sizeInBytes,
            stats.volumes.reclaimable + ContainerResource::allocatedSize(appRoot / "volumes" / "kept"));
}

// Keeps the order of the input, so the comparisons below also check that filtering doesn't reorder
// containers.
std::vector<std::string> idsOf(const std::vector<ContainerSnapshot>& containers) {
  std::vector<std::string> ids;
  for (const auto& container : containers) ids.push_back(container.id());
  return ids;
}

TEST(ContainerListing, FiltersByIdStatusAndLabels) {
  // `box` has the plugin label that marks a machine and no `tier` label, so the label filter has
  // to cope with a container that lacks the key.
  const std::vector containers{
      container("web", RuntimeStatus::running, "none", {}, {{"tier", "front"}}),
      container("db", RuntimeStatus::stopped, "none", {}, {{"tier", "back"}}),
      container("box", RuntimeStatus::running, "none", {}, {{"com.veduv.container.plugin", "machine"}})};
  using Filters = ContainerResource::ContainerListFilters;
  // Conditions combine: running alone gives `web` and `box`, and leaving out machines as well
  // gives just `web`. An unknown id such as `nothing` is ignored. Label values are regular
  // expressions, so `^fr` matches `front` but not `back`.
  struct Case {
    Filters filters;
    std::vector<std::string> expected;
  } cases[] = {
      {Filters::all, {"web", "db", "box"}},
      {Filters({"db", "nothing"}, std::nullopt, {}), {"db"}},
      {Filters({}, RuntimeStatus::running, {}), {"web", "box"}},
      {Filters({}, std::nullopt, {{"tier", "^fr"}}), {"web"}},
      {Filters::all.withoutMachines(), {"web", "db"}},
      {Filters({}, RuntimeStatus::running, {}).withoutMachines(), {"web"}},
  };
  for (const auto& [filters, expected] : cases)
    EXPECT_EQ(idsOf(apiserver::matchingContainers(containers, filters)), expected);
  // A pattern that doesn't compile must reach the caller as the project's own error type, not as
  // the regex library's exception.
  EXPECT_THROW(apiserver::matchingContainers(containers, Filters({}, std::nullopt, {{"tier", "(unclosed"}})),
               VantrelError);
}

}  // namespace
