// The image client against the images service process, with a registry on
// 127.0.0.1 (TLS, htpasswd) whose credentials the service takes from its
// environment: pull, list, tag, push, save, load, delete, prune, unpack and
// snapshots, as a user of the platform drives them.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "../../ContainerAPIService/Client/ClientTestSupport.h"
#include "ContainerXPC/MessageJSON.h"
#include "LiveImagesService.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRequest.h"
#include "TestImages.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"

namespace {

using clienttests::thrownBy;
using namespace imagesservicetest;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::RequestScheme;
using ContainerPersistence::ContainerSystemConfig;
using ContainerXPC::XPCMessage;
using TerminalProgress::ProgressUpdateEvent;
using Code = VantrelError::Code;

// Every event the handler was given, in arrival order.
class RecordedProgress {
 public:
  // The handler keeps a pointer to this object, so the recorder must outlive the call it is passed
  // to. The lock allows for events that arrive on another thread.
  ClientImage::ProgressHandler handler() {
    return [this](std::vector<ProgressUpdateEvent> events) {
      std::lock_guard lock(mutex_);
      events_.insert(events_.end(), events.begin(), events.end());
    };
  }
  // Returns a copy, so callers such as sum can walk through the events without holding the lock.
  std::vector<ProgressUpdateEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::int64_t sum(ProgressUpdateEvent::Kind kind) {
    std::int64_t total = 0;
    for (const auto& event : events())
      if (event.kind() == kind) total += event.value();
    return total;
  }

 private:
  std::mutex mutex_;
  std::vector<ProgressUpdateEvent> events_;
};

// The bytes of every blob of the image: its index, manifests, configurations and layers.
std::int64_t storedBytes(const ClientImage& image) {
  // The descriptor's size is that of the index. With an index of 300 bytes, a manifest of 400, a
  // configuration of 200 and one layer of 1000, the result is 1900. Every index entry must name a
  // platform, since it is dereferenced unchecked, and a layer shared by two manifests counts
  // twice.
  std::int64_t bytes = image.descriptor().size;
  for (const auto& entry : image.index().manifests) {
    const auto manifest = image.manifest(*entry.platform);
    bytes += entry.size + manifest.config.size;
    for (const auto& layer : manifest.layers) bytes += layer.size;
  }
  return bytes;
}

std::vector<std::string> referencesOf(const std::vector<ClientImage>& images) {
  std::vector<std::string> references;
  for (const auto& image : images) references.push_back(image.reference());
  return references;
}

// Gives each test a registry seeded with narvo/hello:v1 and a service process of its own. Both are
// optionals because they are made in SetUp, after the check for the registry.
class ImageClientLive : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_TEST_REGISTRY();
    registry.emplace();
    writeImage(layout.path(), "v1");
    registry->seed(layout.path(), "v1", "narvo/hello:v1");
    // The service comes last: its environment needs the address and certificate of a registry that
    // already exists.
    service.emplace(
        std::map<std::string, std::string>{{"CONTAINER_REGISTRY_HOST", registry->registry.hostAndPort()},
                                           {"CONTAINER_REGISTRY_USER", TestRegistry::username},
                                           {"CONTAINER_REGISTRY_TOKEN", TestRegistry::password},
                                           {"SSL_CERT_FILE", registry->registry.certificateFile().string()}},
        // Its snapshots are the small ones of the init image.
        reference("narvo/hello:v1"));
  }

  std::string reference(const std::string& repositoryAndTag) const {
    return registry->reference(repositoryAndTag);
  }

  // No platform is named here, so tests that need one call ClientImage::pull themselves.
  ClientImage pull(const std::string& repositoryAndTag, const ClientImage::ProgressHandler& progress = {}) {
    return ClientImage::pull(reference(repositoryAndTag), std::nullopt, RequestScheme::https, config,
                             progress);
  }

  // The directory is named after the hex digits of the first manifest's digest, so this fits
  // images whose first index entry is the platform in question. An empty index makes at(0) throw.
  std::filesystem::path snapshotsOf(const ClientImage& image) const {
    return service->appRoot() / "snapshots" /
           VantrelOCI::validatedDigestEncoding(image.index().manifests.at(0).digest);
  }

  // Members are destroyed in reverse order: the service goes before the registry it talks to, and
  // the directories go after both.
  testsupport::TemporaryDirectory layout;
  testsupport::TemporaryDirectory scratch;
  std::optional<TestRegistry> registry;
  std::optional<LiveImagesService> service;
  ContainerSystemConfig config;
  const VantrelOCI::Platform host = VantrelOCI::Platform::current();
};

TEST_F(ImageClientLive, PulledImageIsListedReadableAndItsProgressAddsUpToItsBytes) {
  RecordedProgress progress;
  const ClientImage pulled = pull("narvo/hello:v1", progress.handler());
  EXPECT_EQ(pulled.reference(), reference("narvo/hello:v1"));
  EXPECT_EQ(pulled.digest(), registry->digest("narvo/hello:v1"));
  // Everything the service reported had reached the handler when pull returned.
  const std::int64_t bytes = storedBytes(pulled);
  // The announced total and the bytes reported as done must both match the sizes in the image's
  // own descriptors; for the items it is enough that the two sums agree.
  EXPECT_EQ(progress.sum(ProgressUpdateEvent::Kind::addTotalSize), bytes);
  EXPECT_EQ(progress.sum(ProgressUpdateEvent::Kind::addSize), bytes);
  EXPECT_EQ(progress.sum(ProgressUpdateEvent::Kind::addItems),
            progress.sum(ProgressUpdateEvent::Kind::addTotalItems));

  EXPECT_EQ(referencesOf(ClientImage::list()), std::vector<std::string>{pulled.reference()});
  EXPECT_EQ(ClientImage::get(pulled.reference(), config).digest(), pulled.digest());
  EXPECT_EQ(pulled.config(host).os, "linux");
  EXPECT_EQ(pulled.resolved(), pulled.descriptor());
  // The full image size leaves out the index itself: with 1900 stored bytes and an index of 300 it
  // is 1600. The single variant below has the same size.
  EXPECT_EQ(ClientImage::getFullImageSize(pulled), bytes - pulled.descriptor().size);

  const auto resource = pulled.toImageResource(config);
  EXPECT_EQ(resource.name(), pulled.reference());
  EXPECT_EQ(resource.displayReference(), pulled.reference());  // not the configured registry
  ASSERT_EQ(resource.variants().size(), 1u);
  EXPECT_EQ(resource.variants()[0].platform(), host);
  EXPECT_EQ(resource.variants()[0].size(), bytes - pulled.descriptor().size);
}

TEST_F(ImageClientLive, TagDeleteAndPrune) {
  const ClientImage first = pull("narvo/hello:v1");
  // Tagging adds a second reference to the same digest, and the list then shows two images.
  const ClientImage second = first.tag(reference("narvo/hello:v2"));
  EXPECT_EQ(second.reference(), reference("narvo/hello:v2"));
  EXPECT_EQ(second.digest(), first.digest());
  EXPECT_EQ(referencesOf(ClientImage::list()).size(), 2u);

  // The counts go by reference, not by digest: two names for one image give 2. The argument lists
  // the references in use.
  auto usage = ClientImage::calculateDiskUsage({first.reference(), second.reference()});
  EXPECT_EQ(usage.totalCount, 2);
  EXPECT_EQ(usage.activeCount, 2);
  EXPECT_GT(usage.totalSize, 0u);
  // With no reference in use the whole size can be reclaimed, so the two figures coincide.
  EXPECT_EQ(ClientImage::calculateDiskUsage({}).reclaimableSize,
            ClientImage::calculateDiskUsage({}).totalSize);

  // Without garbage collection the blobs stay for the clean-up to find.
  ClientImage::delete_(first.reference(), false);
  ClientImage::delete_(second.reference(), false);
  EXPECT_TRUE(ClientImage::list().empty());
  const auto [removed, freed] = ClientImage::cleanUpOrphanedBlobs();
  EXPECT_EQ(removed.size(), 4u);  // the index, the manifest, the configuration and the layer
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(ClientImage::calculateDiskUsage({}).totalCount, 0);

  // With it, the delete removes them itself.
  const ClientImage again = pull("narvo/hello:v1");
  ClientImage::delete_(again.reference(), true);
  // An empty result shows that the delete left no blob behind, in contrast to the four found
  // above.
  EXPECT_TRUE(ClientImage::cleanUpOrphanedBlobs().first.empty());
  EXPECT_EQ(thrownBy([&] { ClientImage::get(again.reference(), config); }).message,
            "image with reference " + again.reference());
}

TEST_F(ImageClientLive, PushedImageReachesTheRegistry) {
  const ClientImage pulled = pull("narvo/hello:v1");
  // The copy has another repository name but the same content, so after the push the registry must
  // report the digest of the pulled image.
  const ClientImage copy = pulled.tag(reference("narvo/copy:v1"));
  RecordedProgress progress;
  copy.push(std::nullopt, RequestScheme::https, config, progress.handler());
  EXPECT_EQ(registry->digest("narvo/copy:v1"), pulled.digest());
  EXPECT_EQ(progress.sum(ProgressUpdateEvent::Kind::addSize),
            progress.sum(ProgressUpdateEvent::Kind::addTotalSize));
}

TEST_F(ImageClientLive, SavedImageLoadsBack) {
  const ClientImage pulled = pull("narvo/hello:v1");
  const auto archive = scratch / "hello.tar";
  // One good reference does not save the request. The error lists just the unknown ones, in the
  // order given, and no archive file is left.
  EXPECT_EQ(
      thrownBy([&] {
        ClientImage::save({pulled.reference(), "nope:1", "nope:2"}, archive.string(), std::nullopt, config);
      }),
      VantrelError(Code::invalidArgument, "one or more image references are invalid: nope:1, nope:2"));
  EXPECT_FALSE(std::filesystem::exists(archive));

  ClientImage::save({pulled.reference()}, archive.string(), std::nullopt, config);
  // Deleting with garbage collection empties the store of the image's blobs, so the load below has
  // to bring them back from the archive instead of finding them in place.
  ClientImage::delete_(pulled.reference(), true);
  const auto loaded = ClientImage::load(archive.string(), false);
  EXPECT_TRUE(loaded.rejectedMembers.empty());
  ASSERT_EQ(loaded.images.size(), 1u);
  EXPECT_EQ(loaded.images[0].reference(), pulled.reference());
  EXPECT_EQ(loaded.images[0].digest(), pulled.digest());
  // Adding up the sizes reads the manifests again, which also shows that they came back with the
  // archive.
  EXPECT_EQ(storedBytes(loaded.images[0]), storedBytes(pulled));
}

TEST_F(ImageClientLive, ArchiveMembersOutsideTheLayoutNeedForce) {
  const auto loadable = scratch / "layout";
  writeImage(loadable, "example.test/narvo/loaded:v1");
  const auto archive = scratch / "loaded.tar";
  // Adds a member whose path climbs out of the layout. Without force it makes the whole load fail
  // and no image is listed; with force the image is loaded and the member is reported as rejected.
  tarDirectory(loadable, archive, {{"../escape.txt", "out"}});

  EXPECT_EQ(
      thrownBy([&] { ClientImage::load(archive.string(), false); }),
      VantrelError(Code::invalidArgument, R"(cannot load tar image with rejected paths: ["../escape.txt"])"));
  EXPECT_TRUE(ClientImage::list().empty());

  const auto loaded = ClientImage::load(archive.string(), true);
  EXPECT_EQ(loaded.rejectedMembers, std::vector<std::string>{"../escape.txt"});
  EXPECT_EQ(referencesOf(loaded.images), std::vector<std::string>{"example.test/narvo/loaded:v1"});
}

TEST_F(ImageClientLive, UnpackedSnapshotIsAnExt4FileUntilDeletedOrCleanedUp) {
  const ClientImage pulled = pull("narvo/hello:v1");
  const auto directory = snapshotsOf(pulled);
  // The pull unpacked it on the way; made again once deleted.
  pulled.deleteSnapshot(host);
  EXPECT_EQ(thrownBy([&] { pulled.getSnapshot(host); }).code, Code::notFound);

  RecordedProgress progress;
  // The snapshot was just deleted, so this call has to create it, which is why progress is
  // expected.
  const auto snapshot = pulled.getCreateSnapshot(host, progress.handler());
  const auto file = directory / "snapshot";
  EXPECT_TRUE(snapshot.isBlock());
  EXPECT_EQ(snapshot.source, file.string());
  EXPECT_EQ(snapshot.destination, "/");
  // The platform text has to come first. If nothing was reported, at(0) throws and the test fails.
  EXPECT_EQ(progress.events().at(0),
            ProgressUpdateEvent::setSubDescription("for platform " + host.description()));
  EXPECT_GT(progress.sum(ProgressUpdateEvent::Kind::addSize), 0);
  NARVO_REQUIRE_PROGRAM("debugfs");
  // debugfs reads the file system inside the image file without mounting it, so the layer's
  // content can be checked directly.
  EXPECT_EQ(testsupport::runExpectingSuccess({"debugfs", "-R", "cat /hello.txt", file.string()}),
            "hello from a layer\n");

  // A published snapshot is not made again.
  RecordedProgress again;
  pulled.unpack(std::nullopt, again.handler());
  // No events means that no work was done; the snapshot published above was found and kept.
  EXPECT_TRUE(again.events().empty());
  const auto usage = ClientImage::calculateDiskUsage({pulled.reference()});
  // The only image is in use, and its snapshot counts as in use with it.
  EXPECT_EQ(usage.reclaimableSize, 0u);

  pulled.deleteSnapshot(host);
  EXPECT_EQ(thrownBy([&] { pulled.getSnapshot(host); }).code, Code::notFound);
  // The whole directory has to go, not just the snapshot file in it.
  EXPECT_FALSE(std::filesystem::exists(directory));

  // Deleting the image keeps its snapshot; the clean-up drops it.
  pulled.unpack(host);
  // Without garbage collection the blobs stay as well, so the clean-up finds both them and the
  // snapshot.
  ClientImage::delete_(pulled.reference(), false);
  EXPECT_TRUE(std::filesystem::exists(file));
  // Must run before the clean-up, because it reads manifests that the clean-up removes.
  const auto bytes = storedBytes(pulled);
  const auto [removed, freed] = ClientImage::cleanUpOrphanedBlobs();
  EXPECT_FALSE(std::filesystem::exists(directory));
  // Strictly more than the blobs' own bytes, because the space of the snapshot file has to be
  // counted too.
  EXPECT_GT(freed, static_cast<std::uint64_t>(bytes));
  EXPECT_FALSE(removed.empty());
}

// The registry's blob files and their sizes.
std::map<std::filesystem::path, std::uintmax_t> registryBlobs(const TestRegistry& registry) {
  // Maps the path of each blob's "data" file to its size, so that two calls can be compared to
  // find what a push added.
  std::map<std::filesystem::path, std::uintmax_t> blobs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(registry.registry.directory()))
    if (entry.is_regular_file() && entry.path().filename() == "data" &&
        entry.path().string().find("/blobs/") != std::string::npos)
      blobs[entry.path()] = entry.file_size();
  return blobs;
}

// A pull unpacks the snapshot while the layers download (here for a given
// platform): the snapshot is there when the pull returns and the unpack that
// follows has nothing to do. A layer whose bytes do not match its digest
// fails the pull and leaves no snapshot and no unpack directory behind.
TEST_F(ImageClientLive, APullForAPlatformUnpacksItsSnapshotOnTheWay) {
  const ClientImage pulled =
      ClientImage::pull(reference("narvo/hello:v1"), host, RequestScheme::https, config);
  const auto directory = snapshotsOf(pulled);
  EXPECT_TRUE(std::filesystem::exists(directory / "snapshot"));
  // The service reports the file inside the manifest's directory as the source of the mount.
  EXPECT_EQ(pulled.getSnapshot(host).source, (directory / "snapshot").string());
  RecordedProgress again;
  pulled.unpack(host, again.handler());
  EXPECT_TRUE(again.events().empty());

  // Another image, whose layer (the largest blob it adds: its file does not
  // compress) the registry then serves altered.
  const auto before = registryBlobs(*registry);
  testsupport::TemporaryDirectory otherLayout;
  PlatformImage other;
  std::string noise(100000, '\0');
  // The fixed seed gives the same noise on each run. Random bytes hardly shrink, so the layer
  // stays near 100000 bytes and clears the check for 90000 below.
  std::mt19937 random(44);
  for (auto& c : noise) c = static_cast<char>(random());
  other.files = {{"other.bin", noise}};
  writeImage(otherLayout.path(), "v2", {other});
  registry->seed(otherLayout.path(), "v2", "narvo/other:v2");
  std::optional<std::filesystem::path> layer;
  std::uintmax_t largest = 0;
  // Picks the largest of the new blobs, which passes over the much smaller index, manifest and
  // configuration.
  for (const auto& [path, size] : registryBlobs(*registry))
    if (!before.contains(path) && size > largest) {
      layer = path;
      largest = size;
    }
  ASSERT_GT(largest, 90000u) << "no new layer in the registry";
  std::string bytes = testsupport::readFile(*layer);
  // XOR with a value other than zero is sure to change the byte, while the length stays the same.
  // The pull therefore has to notice the digest, not the size.
  bytes[bytes.size() / 2] ^= 0x55;
  testsupport::writeFile(*layer, bytes);
  EXPECT_ANY_THROW(ClientImage::pull(reference("narvo/other:v2"), host, RequestScheme::https, config));
  std::vector<std::string> snapshots;
  for (const auto& entry : std::filesystem::directory_iterator(service->appRoot() / "snapshots"))
    snapshots.push_back(entry.path().filename().string());
  std::sort(snapshots.begin(), snapshots.end());
  // Just the first image's directory and the work directory may be there; a further name would be
  // a snapshot left by the failed pull.
  std::vector<std::string> expected{"ingest", directory.filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(snapshots, expected);
  // An entry in here would be an unpack that was begun and not removed after the failure.
  EXPECT_TRUE(std::filesystem::is_empty(service->appRoot() / "snapshots" / "ingest"));

  NARVO_REQUIRE_PROGRAM("debugfs");
  // The failed pull of the other image must not have damaged the snapshot made earlier.
  EXPECT_EQ(testsupport::runExpectingSuccess(
                {"debugfs", "-R", "cat /hello.txt", (directory / "snapshot").string()}),
            "hello from a layer\n");
}

TEST_F(ImageClientLive, FetchUsesTheLocalImageAndPullsOnlyWhatIsMissing) {
  const ClientImage pulled = pull("narvo/hello:v1");
  // Present: no download limit is checked and nothing is pulled.
  EXPECT_EQ(ClientImage::fetch(pulled.reference(), host, RequestScheme::https, config, {}, 0).digest(),
            pulled.digest());
  // The architecture comes first here but last in the error text. The test image holds the host's
  // platform alone, so this expects a host other than s390x.
  const VantrelOCI::Platform absent("s390x", "linux");
  EXPECT_EQ(thrownBy([&] { ClientImage::fetch(pulled.reference(), absent, RequestScheme::https, config); }),
            VantrelError(Code::unsupported, "platform linux/s390x"));

  // Seeds the same layout under a new name. The service does not know that reference yet, so the
  // fetch has to pull it, and the list grows to two.
  registry->seed(layout.path(), "v1", "narvo/other:v1");
  const ClientImage fetched =
      ClientImage::fetch(reference("narvo/other:v1"), std::nullopt, RequestScheme::https, config);
  EXPECT_EQ(fetched.reference(), reference("narvo/other:v1"));
  EXPECT_EQ(referencesOf(ClientImage::list()).size(), 2u);
}

// A pull must never be answered with an image whose blobs were not fetched:
// a request that names no download limit gets the default one, a limit
// below 1 is refused.
TEST_F(ImageClientLive, DownloadLimitOfAPullRequest) {
  EXPECT_EQ(thrownBy([&] {
              ClientImage::pull(reference("narvo/hello:v1"), std::nullopt, RequestScheme::https, config, {},
                                0);
            }),
            VantrelError(Code::invalidArgument,
                         "maximum number of concurrent downloads must be greater than 0, got 0"));

  // Builds the message by hand to reach the service's own check; without a limit the key is left
  // out altogether.
  auto request = [&](std::optional<std::int64_t> limit) {
    XPCMessage message("imagePull");
    message.set("imageReference", reference("narvo/hello:v1"));
    if (limit) message.set("maxConcurrentDownloads", *limit);
    return ContainerImagesServiceClient::sendToImagesService(message);
  };
  for (const std::int64_t limit : {0, -1}) {
    EXPECT_EQ(thrownBy([&] { request(limit); }),
              VantrelError(Code::invalidArgument,
                           "maximum number of concurrent downloads must be greater than 0, got " +
                               std::to_string(limit)));
  }
  // None of the refused requests may have left an image behind.
  EXPECT_TRUE(ClientImage::list().empty());

  const auto reply = request(std::nullopt);
  const auto description =
      ContainerXPC::decodeJSON<ContainerResource::ImageDescription>(*reply.dataNoCopy("imageDescription"));
  const ClientImage pulled(description);
  // Adding up the sizes reads the manifests and the next line reads the configuration, so an image
  // listed without those blobs would fail here.
  EXPECT_EQ(storedBytes(pulled), storedBytes(ClientImage::list().at(0)));
  EXPECT_EQ(pulled.config(host).rootfs.type, "layers");
}

TEST_F(ImageClientLive, RequestsWithoutTheirKeysAreRefused) {
  // Each message carries nothing but its route, so the error names the first key that the service
  // misses. The texts are compared exactly, including the capital letter in the one for
  // imageUnpack. Image, snapshot and content routes go to the same service.
  struct Case {
    const char* route;
    const char* message;
  } cases[] = {
      {"imagePull", "missing image reference"},
      {"imagePush", "missing image reference"},
      {"imageTag", "missing image reference"},
      {"imageDelete", "missing image reference"},
      {"imageSave", "missing image description"},
      {"imageLoad", "missing input file path"},
      {"imageUnpack", "missing Image description"},
      {"snapshotDelete", "missing image description"},
      {"snapshotGet", "missing image description"},
      {"contentGet", "missing digest"},
      {"contentDelete", "missing digest"},
      {"contentClean", "missing digest"},
      {"contentIngestComplete", "missing ingest session id"},
      {"contentIngestCancel", "missing ingest session id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownBy([&] { ContainerImagesServiceClient::sendToImagesService(XPCMessage(c.route)); }),
              VantrelError(Code::invalidArgument, c.message))
        << c.route;

  // With the first key present the check moves on to the second one, which shows the order in
  // which they are looked up.
  XPCMessage tag("imageTag");
  tag.set("imageReference", reference("narvo/hello:v1"));
  EXPECT_EQ(thrownBy([&] { ContainerImagesServiceClient::sendToImagesService(tag); }).message,
            "missing new image reference");
  XPCMessage save("imageSave");
  // An empty list still counts as present, so the missing output path is what gets reported.
  ContainerXPC::setJSON(save, "imageDescriptions", std::vector<ContainerResource::ImageDescription>{});
  EXPECT_EQ(thrownBy([&] { ContainerImagesServiceClient::sendToImagesService(save); }).message,
            "missing output file path");
  // An unknown route has an error code of its own, different from the one for missing keys.
  EXPECT_EQ(
      thrownBy([&] { ContainerImagesServiceClient::sendToImagesService(XPCMessage("imageBuild")); }).code,
      Code::unsupported);
}

}  // namespace
