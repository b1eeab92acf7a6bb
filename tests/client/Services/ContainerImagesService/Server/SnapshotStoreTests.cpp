// The snapshot store with unpackers that write a small file, fail, or get in
// the way of the record, and with the default strategy's choices.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ServerTesting.h"
#include "Services/ContainerImagesService/Server/SnapshotStore.h"
#include "Vantrel/Image/Unpacker/EXT4Unpacker.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"

namespace {

using namespace servertest;
using ContainerImagesService::SnapshotStore;
using imagesservicetest::PlatformImage;
using TerminalProgress::ProgressUpdateEvent;
using VantrelOCI::Platform;

// Writes a few bytes where the snapshot goes and reports them.
class SmallUnpacker : public Vantrel::Unpacker {
 public:
  // write succeeds, fail throws after the file is written, and blockTheRecord returns normally but
  // leaves the store unable to write its record.
  enum class Behaviour { write, fail, blockTheRecord };
  explicit SmallUnpacker(Behaviour behaviour = Behaviour::write) : behaviour_(behaviour) {}

  Vantrel::Mount unpack(const Vantrel::Image&, const Platform&, const fs::path& path,
                        const VantrelExtras::ProgressHandler& progress, std::stop_token) override {
    // Counted on entry, so an attempt that goes on to fail is counted too.
    ++calls;
    // Written before any failure, so that a failed unpack leaves a partial file which the store
    // has to remove.
    testsupport::writeFile(path, "a filesystem");
    if (behaviour_ == Behaviour::fail)
      throw VantrelError(VantrelError::Code::internalError, "layer is corrupt");
    // A directory where the record is to be written makes writing it fail.
    if (behaviour_ == Behaviour::blockTheRecord)
      fs::create_directories(path.parent_path() / "snapshot-info" / "x");
    // The handler may be empty, as it is when a test calls unpack without one, and calling an
    // empty function object would throw.
    if (progress) progress({VantrelExtras::ProgressEvent::addSize(12)});
    return {"ext4", path.string(), "/", {}, Vantrel::Mount::RuntimeOptions::virtioblk({})};
  }

  std::atomic<int> calls = 0;

 private:
  Behaviour behaviour_;
};

// The part of a digest after the algorithm, which names the snapshot's directory: "sha256:ab12..."
// gives "ab12...".
std::string hexOf(const std::string& digest) {
  return VantrelOCI::validatedDigestEncoding(digest);
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  // The strategy hands out one unpacker whatever the image or platform. It holds its own share of
  // it, so the test can keep reading the call count from the same object.
  SnapshotStore storeWith(std::shared_ptr<SmallUnpacker> unpacker) {
    return SnapshotStore(
        stores.root.path(),
        [unpacker](const Vantrel::Image&, const Platform&) -> std::shared_ptr<Vantrel::Unpacker> {
          return unpacker;
        },
        stores.log.logger);
  }
  fs::path snapshots() const { return stores.root / "snapshots"; }

  Stores stores;
  const Platform host = Platform::current();
};

TEST_F(SnapshotStoreTest, UnpackPublishesTheSnapshotWithItsRecordOnce) {
  const auto image = stores.load("example.test/app:1");
  const auto unpacker = std::make_shared<SmallUnpacker>();
  auto store = storeWith(unpacker);
  std::mutex mutex;
  std::vector<std::vector<ProgressUpdateEvent>> batches;
  // The lock keeps the list consistent if progress is reported from another thread.
  const TerminalProgress::ProgressHandler progress = [&](std::vector<ProgressUpdateEvent> events) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(events));
  };
  // No platform means each unpackable manifest of the image. This image has one, for the host, so
  // one snapshot is expected.
  store.unpack(image, std::nullopt, progress);

  // The directory is named after the manifest of the platform, not after the descriptor of the
  // image as a whole, so platforms get separate snapshots.
  const fs::path published = snapshots() / hexOf(image.descriptor(host).digest);
  EXPECT_EQ(testsupport::namesIn(published), (std::vector<std::string>{"snapshot", "snapshot-info"}));
  // The snapshot is built below ingest and published from there. The directory itself remains,
  // empty.
  EXPECT_TRUE(testsupport::namesIn(snapshots() / "ingest").empty());
  const auto record = store.get(image, host);
  EXPECT_EQ(record.source, (published / "snapshot").string());
  EXPECT_EQ(record.destination, "/");
  EXPECT_EQ(record.type.description(), "block(format: ext4, cache: on, sync: fsync)");
  // The platform is announced before the unpacker's own events. The 12 is the length of "a
  // filesystem", the text the unpacker writes.
  EXPECT_EQ(batches, (std::vector<std::vector<ProgressUpdateEvent>>{
                         {ProgressUpdateEvent::setSubDescription("for platform " + host.description())},
                         {ProgressUpdateEvent::addSize(12)}}));

  // A snapshot that is already published is left alone: the unpacker is not called again and not
  // even the platform announcement is sent, so the batches stay at 2.
  store.unpack(image, host, progress);
  EXPECT_EQ(unpacker->calls, 1);
  EXPECT_EQ(batches.size(), 2u);
}

// The mend: the record is written and read back before the snapshot is
// published; when that fails, nothing is published, the private directory
// goes and the error reaches the caller.
TEST_F(SnapshotStoreTest, AFailedRecordOrUnpackPublishesNothingAndLeavesNothing) {
  const auto image = stores.load("example.test/app:1");
  // Both rounds use the same image and directory. Had the first round left a published directory
  // behind, the second unpack would have returned quietly instead of throwing.
  for (const auto behaviour : {SmallUnpacker::Behaviour::blockTheRecord, SmallUnpacker::Behaviour::fail}) {
    auto store = storeWith(std::make_shared<SmallUnpacker>(behaviour));
    EXPECT_ANY_THROW(store.unpack(image, host));
    EXPECT_EQ(testsupport::namesIn(snapshots()), std::vector<std::string>{"ingest"});
    EXPECT_TRUE(testsupport::namesIn(snapshots() / "ingest").empty());
    EXPECT_THROW(store.get(image, host), VantrelError);
  }
}

TEST_F(SnapshotStoreTest, AttestationsAndOtherOperatingSystemsAreNotUnpacked) {
  const Platform arm64("arm64", "linux");
  const Platform darwin("arm64", "darwin");
  const Platform unknown("unknown", "unknown");
  const auto image = stores.load(
      "example.test/multi:1",
      {PlatformImage{.platform = host},
       PlatformImage{.platform = unknown,
                     .annotations = {{"vnd.docker.reference.type", "attestation-manifest"}}},
       PlatformImage{.platform = arm64, .annotations = {{"vnd.docker.reference.type", "something-else"}}},
       PlatformImage{.platform = darwin}});
  // Four manifests less one. The annotation alone does not exclude a manifest, only the value
  // attestation-manifest does, so the host, arm64 and darwin entries remain.
  EXPECT_EQ(SnapshotStore::unpackableDescriptors(image).size(), 3u);

  const auto unpacker = std::make_shared<SmallUnpacker>();
  const auto strategy = SnapshotStore::defaultUnpackStrategy("example.test/init:1");
  SnapshotStore store(
      stores.root.path(),
      [&](const Vantrel::Image& which, const Platform& platform) -> std::shared_ptr<Vantrel::Unpacker> {
        // The default strategy decides which platforms are unpacked at all.
        return strategy(which, platform) ? unpacker : nullptr;
      },
      stores.log.logger);
  store.unpack(image, std::nullopt);
  // Of the three unpackable manifests, the strategy returns null for darwin. That platform is
  // skipped and the other two are unpacked.
  EXPECT_EQ(unpacker->calls, 2);
  EXPECT_TRUE(fs::exists(snapshots() / hexOf(image.descriptor(host).digest)));
  EXPECT_TRUE(fs::exists(snapshots() / hexOf(image.descriptor(arm64).digest)));
  EXPECT_FALSE(fs::exists(snapshots() / hexOf(image.descriptor(unknown).digest)));
  // The skip is logged and not thrown. It is the last line because darwin is the last manifest in
  // the image.
  EXPECT_EQ(stores.log.lines().back(),
            "no unpacker configured, skipping unpack for example.test/multi:1 for platform darwin/arm64");

  // Sizes name snapshots by their hex digests and leave out those without any.
  const auto sizes = store.getSnapshotSizes(image);
  // Three descriptors are considered and two have snapshots. The result follows the order of the
  // manifests, so the host comes first.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].first, hexOf(image.descriptor(host).digest));
  EXPECT_GT(sizes[0].second, 0u);
  // Asking for the size of a snapshot that does not exist gives zero, not an error.
  EXPECT_EQ(store.getSnapshotSize(image.descriptor(darwin)), 0u);
}

TEST(DefaultUnpackStrategy, LinuxOnlyWithTheInitImageSmall) {
  const testsupport::TemporaryDirectory root;
  Vantrel::ImageStore images(root.path());
  const auto strategy = SnapshotStore::defaultUnpackStrategy("example.test/init:1");
  // The descriptors are empty and nothing is stored, which is enough because the choice here
  // depends on the reference and the platform.
  const Vantrel::Image init({"example.test/init:1", {}}, images.contentStore());
  const Vantrel::Image other({"example.test/init:2", {}}, images.contentStore());
  EXPECT_EQ(strategy(init, Platform("arm64", "darwin")), nullptr);
  EXPECT_EQ(strategy(init, Platform("amd64", "windows")), nullptr);
  // The cast gives null for any other kind of unpacker, and the assertion below stops the test
  // before a null result is used.
  const auto small =
      std::dynamic_pointer_cast<Vantrel::EXT4Unpacker>(strategy(init, Platform("amd64", "linux")));
  const auto large =
      std::dynamic_pointer_cast<Vantrel::EXT4Unpacker>(strategy(other, Platform("arm64", "linux")));
  ASSERT_TRUE(small && large);
  // The init image gets 512 * 1024 * 1024 bytes, which is 512 MiB. Other images get 1024 times
  // that, 512 GiB.
  EXPECT_EQ(small->capacityInBytes(), 536870912u);
  EXPECT_EQ(large->capacityInBytes(), 549755813888u);
  // The journal's mode is fixed, while its size is left unset.
  EXPECT_EQ(large->journal()->defaultMode, VantrelEXT4::EXT4::JournalConfig::JournalMode::ordered);
  EXPECT_EQ(large->journal()->size, std::nullopt);
}

TEST_F(SnapshotStoreTest, SharedSnapshotsDeletionAndCleaning) {
  const auto image = stores.load("example.test/app:1");
  // The new tag has the same digests under another reference, so both images lead to one snapshot
  // directory.
  const auto tagged = stores.images->tag("example.test/app:1", "example.test/app:2");
  const auto unpacker = std::make_shared<SmallUnpacker>();
  auto store = storeWith(unpacker);
  store.unpack(image, host);
  store.unpack(tagged, host);
  EXPECT_EQ(unpacker->calls, 1);
  const std::string name = hexOf(image.descriptor(host).digest);
  const fs::path shared = snapshots() / name;

  // Cleaning keeps what a listed image needs and drops the rest.
  fs::create_directories(snapshots() / "stray");
  testsupport::writeFile(snapshots() / "stray" / "file", std::string(5000, 'x'));
  // Only one of the two references is passed. That is enough to keep the shared snapshot, since
  // what is kept is decided by digest. The stray directory is what gets freed.
  EXPECT_GT(store.clean({tagged}), 0u);
  EXPECT_EQ(testsupport::namesIn(snapshots()), (std::vector<std::string>{name, "ingest"}));

  // Deleting it through one image deletes it for the other.
  store.deleteSnapshots(tagged, host);
  EXPECT_FALSE(fs::exists(shared));
  // Caught by hand to compare the whole error. It names the image that was asked for, app:1,
  // although the snapshot was deleted through app:2.
  try {
    store.get(image, host);
    ADD_FAILURE() << "a deleted snapshot was found";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error,
              VantrelError(VantrelError::Code::notFound,
                           "image snapshot for example.test/app:1 with platform " + host.description()));
  }
  // Deleting is repeatable: with the snapshot already gone, a second deletion over all platforms
  // is no error.
  EXPECT_NO_THROW(store.deleteSnapshots(image, std::nullopt));

  // A directory without its record is there for unpack and missing for get.
  fs::create_directories(shared);
  testsupport::writeFile(shared / "snapshot", "left over");
  store.unpack(image, host);
  // Still 1 from the first unpack of this test: the directory's presence is what unpack looks at,
  // while get needs the record inside it.
  EXPECT_EQ(unpacker->calls, 1);
  EXPECT_THROW(store.get(image, host), VantrelError);

  // Taken before cleaning. With no image listed everything goes, so the freed bytes must equal
  // this figure, which means both are counted in the same way.
  const auto allocated = store.totalAllocatedSize();
  EXPECT_GT(allocated, 0u);
  EXPECT_EQ(store.clean({}), allocated);
  EXPECT_EQ(testsupport::namesIn(snapshots()), std::vector<std::string>{"ingest"});
}

}  // namespace
