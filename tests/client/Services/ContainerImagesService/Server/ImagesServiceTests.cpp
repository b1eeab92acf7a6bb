// The images service over local stores in one process: its log lines, disk
// usage, snapshot look-ups, clean-up, the temporary directories of save and
// load, and the registry credentials that need no keychain.
#include <gtest/gtest.h>

#include "../../ContainerAPIService/Client/ClientTestSupport.h"
#include "ServerTesting.h"
#include "Services/ContainerImagesService/Server/ImagesService.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/KeychainHelper.h"
#include "VantrelOCI/Client/RegistryClientError.h"

namespace {

using clienttests::thrownBy;
using namespace servertest;
using ContainerImagesService::ImagesService;
using ContainerImagesService::SnapshotStore;
using ContainerLog::LogLevel;
using ContainerResource::ImageDescription;
using testsupport::ScopedEnvironmentVariable;
using Code = VantrelError::Code;

// Fixture that runs the service over real stores in a private directory. The snapshot store is
// shared between the fixture and the service, so a test can act through the service and then look
// straight at what it left on disk.
class ImagesServiceTest : public ::testing::Test {
 protected:
  ImagesServiceTest()
      : snapshots(std::make_shared<SnapshotStore>(
            stores.root.path(), SnapshotStore::defaultUnpackStrategy("example.test/app:1"))),
        service(stores.content->contentStore(), stores.images, snapshots, stores.log.logger) {}

  // Gives the pair a client would hold after listing an image: the reference and the descriptor it
  // had at that moment. The service compares the two with its store, so a copy kept across a
  // re-tag becomes stale.
  ImageDescription described(const Vantrel::Image& image) const {
    return ImageDescription(image.reference(), image.descriptor());
  }

  // Members are initialised in the order they are declared. The stores must stay first, because
  // the initialisers of the snapshot store and the service read their root, content store and
  // logger.
  Stores stores;
  std::shared_ptr<SnapshotStore> snapshots;
  ImagesService service;
  const VantrelOCI::Platform host = VantrelOCI::Platform::current();
};

TEST_F(ImagesServiceTest, EveryOperationIsBracketedAtDebugLevel) {
  // The level is raised before a second service is built, because a service keeps the level its
  // logger had when it was made. The fixture's own service, built earlier, therefore stays silent
  // at the end of this test.
  stores.log.logger.setLogLevel(LogLevel::debug);
  ImagesService debugService(stores.content->contentStore(), stores.images, snapshots, stores.log.logger);
  debugService.list();
  // The reference has no registry host, so the pull fails without needing a network. It also shows
  // that the exit line is written when the operation throws.
  EXPECT_EQ(thrownBy([&] { debugService.pull("alpine", std::nullopt, false, {}, 3); }),
            VantrelError(Code::invalidArgument, "no host specified in image reference: alpine"));
  // The arguments after the function name appear in alphabetical order of their keys, and a
  // missing platform is printed as nil. The exit line repeats just the platform and the reference.
  const std::string pull = "func=pull(reference:platform:insecure:progressUpdate:maxConcurrentDownloads:)";
  EXPECT_EQ(stores.log.lines(),
            (std::vector<std::string>{"ImagesService: enter func=list()", "ImagesService: exit func=list()",
                                      "ImagesService: enter " + pull +
                                          " insecure=false maxConcurrentDownloads=3 platform=nil ref=alpine",
                                      "ImagesService: exit " + pull + " platform=nil ref=alpine"}));

  stores.log.events->clear();
  service.list();  // made at the default level, info
  EXPECT_TRUE(stores.log.lines().empty());
}

TEST_F(ImagesServiceTest, DiskUsageCountsEachActiveImageOnce) {
  // An empty store is the base case: no images, and whatever size is reported is wholly
  // reclaimable, because nothing is active.
  const auto empty = service.calculateDiskUsage({});
  EXPECT_EQ(empty.totalCount, 0);
  EXPECT_EQ(empty.reclaimableSize, empty.totalSize);

  const auto image = stores.load("example.test/app:1");
  // The second tag shares its content and its snapshot with the first, while the image loaded next
  // brings 20000 bytes of its own. The store then holds three references over two distinct images.
  stores.images->tag("example.test/app:1", "example.test/app:2");
  stores.load("example.test/other:1", {{.files = {{"other.txt", std::string(20000, 'o')}}}});
  service.unpack(described(image), host, {});

  const auto none = service.calculateDiskUsage({});
  EXPECT_EQ(none.totalCount, 3);
  EXPECT_EQ(none.activeCount, 0);
  EXPECT_EQ(none.reclaimableSize, none.totalSize);
  const auto one = service.calculateDiskUsage({"example.test/app:1"});
  // Two names of one image plus a name the store does not hold. The active count is 2, as the
  // unknown name is ignored, and the sizes equal those for one name because shared blobs and the
  // shared snapshot are counted once.
  const auto both =
      service.calculateDiskUsage({"example.test/app:1", "example.test/app:2", "not.stored/x:1"});
  EXPECT_EQ(both.activeCount, 2);
  EXPECT_EQ(both.totalSize, one.totalSize);
  EXPECT_EQ(both.reclaimableSize, one.reclaimableSize);
  // What one active image keeps from being reclaimed includes its snapshot.
  EXPECT_LE(one.reclaimableSize + snapshots->totalAllocatedSize(), none.reclaimableSize);

  // A blob the store has lost counts for nothing and is no error.
  stores.content->deleteDigests({image.descriptor(host).digest});
  EXPECT_LT(service.calculateDiskUsage({"example.test/app:1"}).totalSize, one.totalSize);
}

TEST_F(ImagesServiceTest, SnapshotsFollowTheDescriptorTheCallerKnows) {
  const auto image = stores.load("example.test/app:1");
  auto stale = described(image);
  // Unpacking before the re-tag puts a snapshot on disk under the first image's digest, so the
  // refusals below come from the descriptor check and not from a missing snapshot.
  service.unpack(stale, host, {});
  EXPECT_TRUE(service.getImageSnapshot(stale, host).isBlock());

  // Tagged over with another image, the reference no longer names what the caller saw.
  stores.load("example.test/app:1", {{.files = {{"new.txt", "new"}}}});
  // The reference still resolves, but to another descriptor. The look-up must fail here, or the
  // caller would be handed the filesystem of an image it never saw. Unpack applies the same check.
  const auto mismatch = thrownBy([&] { service.getImageSnapshot(stale, host); });
  EXPECT_EQ(mismatch.code, Code::invalidState);
  EXPECT_TRUE(mismatch.message.starts_with("descriptor mismatch: expected Descriptor(")) << mismatch.message;
  EXPECT_EQ(thrownBy([&] { service.unpack(stale, host, {}); }).code, Code::invalidState);

  // Deleting an image keeps its snapshots; the clean-up counts them in what it frees.
  const auto current = stores.images->get("example.test/app:1");
  // Without a platform, unpack covers what the image has to unpack, here a single manifest. This
  // adds a second snapshot beside the one of the replaced image.
  service.unpack(described(current), std::nullopt, {});
  service.delete_("example.test/app:1", false);
  // Three entries: the snapshot of the replaced image, the snapshot of the current one, and the
  // store's own working directory, ingest.
  EXPECT_EQ(testsupport::namesIn(snapshots->path()).size(), 3u);
  // Measured before the clean-up, since that removes both snapshots. The freed total must be
  // strictly greater, because the blobs of the two images go as well.
  const std::uint64_t snapshotBytes = snapshots->totalAllocatedSize();
  const auto cleaned = service.cleanUpOrphanedBlobs();
  EXPECT_EQ(testsupport::namesIn(snapshots->path()), std::vector<std::string>{"ingest"});
  EXPECT_GT(cleaned.freed, snapshotBytes);
  EXPECT_FALSE(cleaned.deleted.empty());
  // Deleted blobs are reported by bare hex digest. A SHA-256 digest is 64 characters in that form,
  // and would be 71 with its "sha256:" prefix.
  for (const auto& name : cleaned.deleted) EXPECT_EQ(name.size(), 64u) << name;
}

TEST_F(ImagesServiceTest, SaveAndLoadLeaveNoTemporaryDirectory) {
  const testsupport::TemporaryDirectory temporary;
  // Temporary directories made from here on land in a directory this test can list. The fixture's
  // root was created earlier and lies outside it, so the directory must be empty again at the end.
  ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
  stores.load("example.test/app:1");
  const auto archive = stores.root / "saved.tar";

  service.save({"example.test/app:1"}, archive, std::nullopt);
  // The failing save matters as much as the good one: its temporary directory has to go on the
  // error path too.
  EXPECT_ANY_THROW(service.save({"example.test/missing:1"}, stores.root / "missing.tar", std::nullopt));
  // The image is deleted before the load, so its reference can come back from the archive alone.
  service.delete_("example.test/app:1", true);
  EXPECT_EQ(service.load(archive, false).images.at(0).reference(), "example.test/app:1");
  testsupport::writeFile(stores.root / "not-an-archive", "plain text");
  EXPECT_ANY_THROW(service.load(stores.root / "not-an-archive", false));
  // One check at the end covers four calls: a save and a load that succeed, and one of each that
  // fails.
  EXPECT_TRUE(testsupport::namesIn(temporary.path()).empty());
}

TEST(ImagesServiceCredentials, EnvironmentCredentialsAreForTheirExactHostOnly) {
  ScopedEnvironmentVariable host("CONTAINER_REGISTRY_HOST", "registry.test:5000");
  ScopedEnvironmentVariable user("CONTAINER_REGISTRY_USER", "robot");
  // The token is set but empty. That counts as a credential with an empty password, unlike a
  // variable that is not set.
  ScopedEnvironmentVariable token("CONTAINER_REGISTRY_TOKEN", "");
  const auto found = ImagesService::authenticationFromEnv("registry.test:5000");
  const auto* basic = dynamic_cast<const VantrelOCI::BasicAuthentication*>(found.get());
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->username, "robot");
  EXPECT_EQ(basic->password, "");
  // The host is compared as plain text: a missing port, a different case or another port each give
  // no credentials, so a login is not sent to a host it was not named for.
  for (const char* other : {"registry.test", "REGISTRY.test:5000", "registry.test:5001"})
    EXPECT_EQ(ImagesService::authenticationFromEnv(other), nullptr) << other;
  // Passing no value removes the variable for the rest of the scope. The host still matches, but
  // without a user name there is no credential.
  ScopedEnvironmentVariable noUser("CONTAINER_REGISTRY_USER", std::nullopt);
  EXPECT_EQ(ImagesService::authenticationFromEnv("registry.test:5000"), nullptr);
}

// These run on a session bus that does not exist: a machine without a
// keyring, which has no stored logins.
TEST(ImagesServiceCredentials, AKeychainThatCannotBeReachedHoldsNoLogin) {
  ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/narvo-test-bus");
  // The error is caught by hand because its case, detail and description are all checked, which
  // EXPECT_THROW alone cannot do.
  try {
    VantrelOS::KeychainQuery().get("narvo.test", std::nullopt, "registry.test");
    ADD_FAILURE() << "reached a keychain on a bus that does not exist";
  } catch (const VantrelOS::KeychainQuery::Error& error) {
    EXPECT_EQ(error.value(), VantrelOS::KeychainQuery::Error::Case::serviceNotAvailable)
        << error.description();
    // The keyring library's own words are kept.
    EXPECT_FALSE(error.detail().empty());
    EXPECT_EQ(error.description(), "serviceNotAvailable(message: \"" + error.detail() + "\")");
  }
  // The inner handler checks which case was raised and then rethrows, so that the outer macro can
  // still confirm that something was thrown.
  EXPECT_THROW(
      try {
        VantrelOCI::KeychainHelper("narvo.test", std::nullopt).lookup("registry.test");
      } catch (const VantrelOCI::KeychainHelper::Error& error) {
        EXPECT_EQ(error.value(), VantrelOCI::KeychainHelper::Error::Case::serviceNotAvailable);
        throw;
      },
      VantrelOCI::KeychainHelper::Error);

  // Starts out non-null on purpose. A null value after the call then proves that the body was
  // handed null, and not that the variable was left untouched.
  std::shared_ptr<const VantrelOCI::Authentication> given =
      std::make_shared<VantrelOCI::BasicAuthentication>("x", "y");
  bool ran = false;
  const auto body = [&](std::shared_ptr<const VantrelOCI::Authentication> authentication) {
    ran = true;
    given = std::move(authentication);
  };

  // A reference without a host is refused before the body runs. The message carries the name
  // without its tag: narvo/app for narvo/app:1.
  EXPECT_EQ(thrownBy([&] { ImagesService::withAuthentication("narvo/app:1", body); }),
            VantrelError(Code::invalidArgument, "no host specified in image reference: narvo/app"));
  EXPECT_FALSE(ran);

  // An unreachable keychain is treated as having no login, so the body still runs, with null, and
  // anonymous pulls keep working on such a machine.
  ImagesService::withAuthentication("registry.test/app:1", body);
  EXPECT_TRUE(ran);
  EXPECT_EQ(given, nullptr) << "no login without a keychain";

  ran = false;
  ScopedEnvironmentVariable host("CONTAINER_REGISTRY_HOST", "registry.test");
  ScopedEnvironmentVariable user("CONTAINER_REGISTRY_USER", "robot");
  ScopedEnvironmentVariable token("CONTAINER_REGISTRY_TOKEN", "secret");
  // The bus is still missing here, so the login can only have come from the environment.
  ImagesService::withAuthentication("registry.test/app:1", body);
  EXPECT_TRUE(ran);
  const auto* basic = dynamic_cast<const VantrelOCI::BasicAuthentication*>(given.get());
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->username, "robot");
  // Refused environment credentials are the registry's refusal, unchanged.
  EXPECT_THROW(ImagesService::withAuthentication("registry.test/app:1",
                                                 [](std::shared_ptr<const VantrelOCI::Authentication>) {
                                                   throw VantrelOCI::RegistryClientError::invalidStatus(
                                                       "https://registry.test/v2/",
                                                       VantrelOCI::HttpStatus::of(401, ""), "denied");
                                                 }),
               VantrelOCI::RegistryClientError);
}

}  // namespace
