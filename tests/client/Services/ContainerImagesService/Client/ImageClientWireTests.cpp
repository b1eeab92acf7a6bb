// What the image and content clients put on the wire and make of replies
// that the images service itself never sends (missing keys, other errors),
// against a fake service that records every request.
#include <gtest/gtest.h>

#include "../../ContainerAPIService/Client/ClientTestSupport.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using clienttests::thrownBy;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::RequestScheme;
using ContainerImagesServiceClient::ImagesServiceXPCKeys;
using ContainerImagesServiceClient::ImagesServiceXPCRoute;
using ContainerImagesServiceClient::RemoteContentStoreClient;
using ContainerPersistence::ContainerSystemConfig;
using ContainerResource::ImageDescription;
using testsupport::FakeReply;
using Code = VantrelError::Code;

// The size of 100 is fixed and matches no blob served here; what counts is the index media type,
// the digest and, for the lookup test, the annotations.
VantrelOCI::Descriptor indexDescriptor(const std::string& digest,
                                       std::optional<std::map<std::string, std::string>> annotations = {}) {
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = std::string(VantrelOCI::MediaTypes::index);
  descriptor.digest = digest;
  descriptor.size = 100;
  descriptor.annotations = std::move(annotations);
  return descriptor;
}

// Encodes the record with the same JSON coding the client uses to decode an imageDescription
// reply, so a test can compare the reference that comes back.
std::string descriptionJSON(const std::string& reference, const std::string& digest) {
  return JSONCoding::encode(ImageDescription(reference, indexDescriptor(digest)));
}

// Well-formed digests, 64 hexadecimal digits after the prefix, that are not the hash of any
// content used here. They need only pass as digests and differ from each other.
const std::string digestA = "sha256:" + std::string(64, 'a');
const std::string digestB = "sha256:" + std::string(64, 'b');

// Members are built in this order and destroyed in reverse, so the runtime directory exists before
// the server and outlives it. Each test queues its answers first and then calls start. Answers
// queued for one route are handed out in the order they were queued, so the order of the client
// calls must match the order of the answer lines for that route.
class ImagesServiceWire : public ::testing::Test {
 protected:
  xpctest::RuntimeDirectory runtime;
  testsupport::FakeAPIServer server{std::string(ContainerImagesServiceClient::imagesServiceName)};
  ContainerSystemConfig config;
};

// Pins counts and a few positions as well as spellings, so a name that is added, dropped or moved
// shows up here. The loops then check that each raw name maps back to itself.
TEST(ImagesServiceRoutesAndKeys, TheTablesHoldEveryNameOnceInDeclarationOrder) {
  EXPECT_EQ(ImagesServiceXPCRoute::all.size(), 20u);
  EXPECT_EQ(ImagesServiceXPCRoute::all.front(), "imageList");
  EXPECT_EQ(ImagesServiceXPCRoute::all[4], "imageBuild");
  EXPECT_EQ(ImagesServiceXPCRoute::all[17], "imageUnpack");
  EXPECT_EQ(ImagesServiceXPCRoute::all.back(), "snapshotGet");
  EXPECT_EQ(ImagesServiceXPCKeys::all.size(), 24u);
  EXPECT_EQ(ImagesServiceXPCKeys::all.front(), "fd");
  EXPECT_EQ(ImagesServiceXPCKeys::all[11], "maxConcurrentDownloads");
  EXPECT_EQ(ImagesServiceXPCKeys::all.back(), "reclaimableSize");
  for (const auto name : ImagesServiceXPCRoute::all)
    EXPECT_EQ(ImagesServiceXPCRoute::fromRawValue(name), name);
  for (const auto name : ImagesServiceXPCKeys::all) EXPECT_EQ(ImagesServiceXPCKeys::fromRawValue(name), name);
  // Lookup is by exact spelling: a capital first letter is enough to get nullopt.
  EXPECT_EQ(ImagesServiceXPCRoute::fromRawValue("ImageList"), std::nullopt);
  // This key is not in the images table, although the pull test below checks for it in a request
  // by its literal name.
  EXPECT_EQ(ImagesServiceXPCKeys::fromRawValue("progressUpdateEndpoint"), std::nullopt);
}

TEST_F(ImagesServiceWire, PullSendsTheNormalisedReferenceAndOnlyTheKeysItHas) {
  server.answer("imagePull", FakeReply().data("imageDescription",
                                              descriptionJSON("docker.io/library/alpine:latest", digestA)));
  // The second pull gets a reply that succeeds but has no imageDescription, which the client must
  // report as an empty error.
  server.answer("imagePull", FakeReply());
  server.start();
  // The final 7 must arrive as maxConcurrentDownloads, and the http scheme as insecureFlag true.
  // No platform is given, so ociPlatform must be left out of the message entirely.
  const auto pulled = ClientImage::pull("alpine", std::nullopt, RequestScheme::http, config, {}, 7);
  EXPECT_EQ(pulled.reference(), "docker.io/library/alpine:latest");
  const auto request = server.onlyRequest();
  EXPECT_EQ(request.text("imageReference"), "docker.io/library/alpine:latest");
  EXPECT_EQ(request.text("insecureFlag"), "true");
  EXPECT_EQ(request.type("maxConcurrentDownloads"), "int64");
  EXPECT_EQ(request.text("maxConcurrentDownloads"), "7");
  EXPECT_FALSE(request.has("ociPlatform"));
  EXPECT_FALSE(request.has("progressUpdateEndpoint"));

  EXPECT_EQ(thrownBy([&] {
              ClientImage::pull("alpine", VantrelOCI::Platform("arm64", "linux"), RequestScheme::https,
                                config);
            }),
            VantrelError(Code::empty, "imageDescription not received"));
  // The failed pull had already sent its request, so two are recorded and index 1 is the https
  // one.
  const auto second = server.requests(2).at(1);
  EXPECT_EQ(second.text("insecureFlag"), "false");
  // The text is compared exactly, so key order matters: os is written first, although the Platform
  // constructor takes the architecture first.
  EXPECT_EQ(second.text("ociPlatform"), R"({"os":"linux","architecture":"arm64"})");
}

TEST_F(ImagesServiceWire, RepliesWithoutTheirRecordsAreEmptyErrors) {
  // The two load replies fix the order of the checks. This one has descriptions but no
  // rejectedMembers, so the call fails on the latter; the next has neither, and the error names
  // imageDescriptions because that key is looked for first.
  server.answer("imageLoad", FakeReply().data("imageDescriptions", "[]"));
  server.answer("imageLoad", FakeReply());
  server.answer("imageCleanupOrphanedBlobs", FakeReply());
  server.answer("imageTag", FakeReply());
  server.answer("snapshotGet", FakeReply());
  server.answer("imageList", FakeReply());
  server.start();
  const ClientImage image(ImageDescription("example.test/a:1", indexDescriptor(digestA)));
  // Each row pairs a call with the key its error must name. The two load rows have to stay in this
  // order to meet their two answers; the other routes are used once each.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { ClientImage::load("/tmp/a.tar", false); }, "rejectedMembers not received"},
      {[] { ClientImage::load("/tmp/a.tar", true); }, "imageDescriptions not received"},
      {[] { ClientImage::cleanUpOrphanedBlobs(); }, "digests not received"},
      {[&] { image.tag("example.test/a:2"); }, "imageDescription not received"},
      {[&] { image.getSnapshot(VantrelOCI::Platform("amd64", "linux")); }, "filesystem not received"},
      {[] { ClientImage::list(); }, "imageDescriptions not received"},
  };
  // Comparing whole errors checks the code and the message together.
  for (const auto& c : cases) EXPECT_EQ(thrownBy(c.call), VantrelError(Code::empty, c.message));
}

TEST_F(ImagesServiceWire, SnapshotAndUsageRequestsCarryWhatTheyAreGiven) {
  // Answers the first getCreateSnapshot, which must pass the error on without trying to unpack.
  server.answer("snapshotGet", FakeReply::error("invalidState", "busy"));
  // Starts the second getCreateSnapshot: notFound leads to imageUnpack, and then snapshotGet is
  // asked again and finds the filesystem queued below.
  server.answer("snapshotGet", FakeReply::error("notFound", "no snapshot"));
  server.answer("imageUnpack", FakeReply());
  server.answer("snapshotGet",
                FakeReply().data("filesystem",
                                 R"({"type":{"tmpfs":{}},"source":"tmpfs","destination":"/","options":[]})"));
  server.answer("snapshotDelete", FakeReply());
  // reclaimableSize is left out on purpose. Unlike a missing record, a missing number is no error
  // here and reads as 0.
  server.answer("imageDiskUsage",
                FakeReply().int64("totalCount", 3).int64("activeCount", 1).uint64("imageSize", 900));
  server.start();
  const ClientImage image(ImageDescription("example.test/a:1", indexDescriptor(digestA)));
  const VantrelOCI::Platform platform("amd64", "linux");

  // Only notFound makes it unpack.
  EXPECT_EQ(thrownBy([&] { image.getCreateSnapshot(platform); }), VantrelError(Code::invalidState, "busy"));
  EXPECT_TRUE(image.getCreateSnapshot(platform).isTmpfs());
  image.deleteSnapshot(std::nullopt);
  // An empty list of active references is still sent, as the JSON text [], which the last check
  // below confirms.
  const auto usage = ClientImage::calculateDiskUsage({});
  EXPECT_EQ(usage.totalCount, 3);
  EXPECT_EQ(usage.activeCount, 1);
  EXPECT_EQ(usage.totalSize, 900u);
  EXPECT_EQ(usage.reclaimableSize, 0u);

  // Six requests: one for the snapshot that was busy, three for the one that had to be unpacked,
  // one for the delete and one for the disk usage.
  const auto requests = server.requests(6);
  std::vector<std::string> routes;
  for (const auto& request : requests) routes.push_back(request.route);
  EXPECT_EQ(routes, (std::vector<std::string>{"snapshotGet", "snapshotGet", "imageUnpack", "snapshotGet",
                                              "snapshotDelete", "imageDiskUsage"}));
  EXPECT_EQ(requests[0].text("ociPlatform"), R"({"os":"linux","architecture":"amd64"})");
  // The unpack must ask for the same platform as the snapshotGet that failed, or the retry would
  // look for a snapshot that was not made.
  EXPECT_EQ(requests[2].text("ociPlatform"), R"({"os":"linux","architecture":"amd64"})");
  // Deleting with no platform omits the key, while the image itself still travels as encoded data.
  EXPECT_FALSE(requests[4].has("ociPlatform"));
  EXPECT_EQ(requests[4].type("imageDescription"), "data");
  EXPECT_EQ(requests[5].text("activeImageReferences"), "[]");
}

// Found by the name annotation first, then by stored reference; the
// configuration's registry completes a short name only in the second step.
TEST_F(ImagesServiceWire, LookUpByNameAnnotationThenByReference) {
  // The first image is stored under one name and annotated with another, so finding it by the
  // annotated name proves the annotation is searched. The second has no annotation and can be
  // found only by its stored reference.
  const std::string annotated = JSONCoding::encode(std::vector<ImageDescription>{
      ImageDescription("example.test/first:1", indexDescriptor(digestA, {{{"com.veduv.vantrel.image.name",
                                                                           "example.test/named:latest"}}})),
      ImageDescription("docker.io/library/alpine:latest", indexDescriptor(digestB)),
  });
  // Each of the five lookups below fetches the list once, so five equal answers are needed.
  for (int i = 0; i < 5; ++i) server.answer("imageList", FakeReply().data("imageDescriptions", annotated));
  server.start();

  // The missing tag is filled in before the annotation is compared, so example.test/named matches
  // example.test/named:latest. The image returned still reports its stored reference, first:1.
  EXPECT_EQ(ClientImage::get("example.test/named", config).reference(), "example.test/first:1");
  EXPECT_EQ(ClientImage::get("alpine", config).reference(), "docker.io/library/alpine:latest");
  // The message carries the name as it was given, not the completed docker.io form.
  EXPECT_EQ(thrownBy([&] { ClientImage::get("busybox", config); }),
            VantrelError(Code::notFound, "image with reference busybox"));
  // Looking up several names collects one that cannot be parsed in error instead of throwing, and
  // the other two are still found.
  const auto found = ClientImage::get({"alpine", "Not A Reference", "example.test/named"}, config);
  EXPECT_EQ(found.images.size(), 2u);
  EXPECT_EQ(found.error, std::vector<std::string>{"Not A Reference"});
  const auto none = ClientImage::get(std::vector<std::string>{}, config);
  EXPECT_TRUE(none.images.empty() && none.error.empty());
  // Even the lookup with no names asked the service for its list, which makes the fifth request.
  EXPECT_EQ(server.requests(5).size(), 5u);
}

// A bare name gains the registry, library and the latest tag; narvo/app:1 has a namespace and a
// tag, so it gains just the registry; example.test:5000/app names its own host and gains just the
// tag. A reference with a digest gets no tag. The display form drops the default registry and
// library but keeps an added tag, so alpine is shown as alpine:latest.
TEST(ReferenceForms, NormalisedAndDisplayForms) {
  const ContainerSystemConfig config;
  struct Case {
    const char* given;
    const char* normalised;
    const char* shown;
  } cases[] = {
      {"alpine", "docker.io/library/alpine:latest", "alpine:latest"},
      {"narvo/app:1", "docker.io/narvo/app:1", "narvo/app:1"},
      {"example.test:5000/app", "example.test:5000/app:latest", "example.test:5000/app:latest"},
      {"docker.io/library/alpine@sha256:"
       "0000000000000000000000000000000000000000000000000000000000000000",
       "docker.io/library/alpine@sha256:0000000000000000000000000000000000000000000000000000000000000000",
       "alpine@sha256:0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    // The display form is made from the normalised one, not from the given text, so a row checks
    // both steps in sequence.
    const auto normalised = ClientImage::normalizeReference(c.given, config);
    EXPECT_EQ(normalised, c.normalised) << c.given;
    EXPECT_EQ(ClientImage::denormalizeReference(normalised, config), c.shown) << c.given;
  }
  // The configured init image is kept as it is, whatever it looks like.
  EXPECT_EQ(ClientImage::normalizeReference(config.vminit().image(), config), config.vminit().image());
  EXPECT_THROW(ClientImage::normalizeReference("Not A Reference", config), VantrelError);
}

TEST_F(ImagesServiceWire, ContentStoreRepliesAndRequests) {
  testsupport::TemporaryDirectory files;
  testsupport::writeFile(files / "blob", "stored bytes");
  // The reply carries a path rather than bytes; the client opens the file itself. The five
  // contentGet answers here serve the five get calls below in order.
  server.answer("contentGet", FakeReply().string("contentPath", (files / "blob").string()));
  // A reply without a path and a notFound error both mean that the content is absent, and get
  // returns null for either.
  server.answer("contentGet", FakeReply());
  server.answer("contentGet", FakeReply::error("notFound", "digest not found"));
  // A path to a file that does not exist is different: the service claimed to have the content, so
  // the client throws notFound instead of returning null.
  server.answer("contentGet", FakeReply().string("contentPath", (files / "gone").string()));
  server.answer("contentGet", FakeReply::error("internalError", "disk on fire"));
  // The first delete reply lacks imageSize, which reads as 0 bytes. The second lacks digests,
  // which is an error even though a size is there.
  server.answer("contentDelete", FakeReply().data("digests", R"(["aa"])"));
  server.answer("contentDelete", FakeReply().uint64("imageSize", 5));
  server.answer("contentClean", FakeReply().data("digests", "[]").uint64("imageSize", 0));
  // A session id without a directory is of no use to the caller, so newIngestSession must fail on
  // this reply.
  server.answer("contentIngestStart", FakeReply().string("ingestSessionId", "s1"));
  server.answer("contentIngestStart",
                FakeReply().string("ingestSessionId", "s2").string("directory", files.path()));
  // Completing a session must return digests; without them it fails with the same message as a
  // delete.
  server.answer("contentIngestComplete", FakeReply());
  // Serves the ingest call whose body throws. No completion is queued after it because none must
  // be sent.
  server.answer("contentIngestStart",
                FakeReply().string("ingestSessionId", "s3").string("directory", files.path()));
  server.start();
  RemoteContentStoreClient store;

  const auto content = store.get(digestA);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->data(),
            std::vector<std::uint8_t>({'s', 't', 'o', 'r', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
  EXPECT_EQ(store.get(digestA), nullptr);
  EXPECT_EQ(store.get(digestA), nullptr);
  EXPECT_EQ(thrownBy([&] { store.get(digestA); }).code, Code::notFound);  // the file is gone
  EXPECT_EQ(thrownBy([&] { store.get(digestA); }), VantrelError(Code::internalError, "disk on fire"));

  const auto deleted = store.deleteDigests({digestA});
  EXPECT_EQ(deleted.names, std::vector<std::string>{"aa"});
  EXPECT_EQ(deleted.bytes, 0u);
  EXPECT_EQ(thrownBy([&] { store.deleteDigests({}); }),
            VantrelError(Code::internalError, "failed to delete digests"));
  EXPECT_TRUE(store.deleteKeeping({}).names.empty());

  EXPECT_EQ(thrownBy([&] { store.newIngestSession(); }),
            VantrelError(Code::internalError, "failed create new ingest session"));
  EXPECT_EQ(store.newIngestSession().ingestDir, files.path());
  EXPECT_EQ(thrownBy([&] { store.completeIngestSession("s2"); }),
            VantrelError(Code::internalError, "failed to delete digests"));
  // A body that fails neither completes nor cancels its session.
  EXPECT_THROW(store.ingest([](const std::filesystem::path&) { throw std::runtime_error("no"); }),
               std::runtime_error);

  // Twelve in all: indexes 0 to 4 are the gets, 5 and 6 the deletes, 7 the clean, 8 and 9 the
  // first two session starts, 10 the completion and 11 the start made by ingest.
  const auto requests = server.requests(12);
  EXPECT_EQ(requests[0].text("digest"), digestA);
  // Digests go out with their sha256: prefix, as given to the call.
  EXPECT_EQ(requests[5].text("digests"), R"(["sha256:)" + std::string(64, 'a') + R"("])");
  EXPECT_EQ(requests[7].route, "contentClean");
  EXPECT_EQ(requests[7].text("digests"), "[]");
  EXPECT_EQ(requests[10].text("ingestSessionId"), "s2");
  // The start being the last request is what shows that the failed ingest sent nothing after it.
  EXPECT_EQ(requests.back().route, "contentIngestStart");
}

TEST_F(ImagesServiceWire, ContentReadsThroughTheStore) {
  testsupport::TemporaryDirectory files;
  const std::string amd64 = "sha256:" + std::string(64, 'c');
  // The annotation value True marks this index as indirect, so resolving the image must yield the
  // descriptor of its manifest, whose digest is the run of c.
  const std::string indirect = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                               R"("annotations":{"com.veduv.vantrel.index.indirect":"True"},"manifests":[)"
                               R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                               amd64 + R"(","size":7,"platform":{"architecture":"amd64","os":"linux"}}]})";
  // The value 1 also counts as set, but there is no manifest to resolve to, so this one must end
  // in an error.
  const std::string empty = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                            R"("annotations":{"com.veduv.vantrel.index.indirect":"1"},"manifests":[]})";
  // The value yes does not count as set, so resolving returns the image's own descriptor even
  // though the manifest list is empty.
  const std::string plain = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                            R"("annotations":{"com.veduv.vantrel.index.indirect":"yes"},"manifests":[]})";
  testsupport::writeFile(files / "indirect", indirect);
  testsupport::writeFile(files / "empty", empty);
  testsupport::writeFile(files / "plain", plain);
  // Each read fetches the content anew. The first three files go to the resolved calls; the last
  // serves manifest, which finds amd64 but not the arm64 it is asked for.
  for (const char* name : {"indirect", "empty", "plain", "indirect"})
    server.answer("contentGet", FakeReply().string("contentPath", (files / name).string()));
  // With no path in the reply the store returns null, which index turns into a notFound error
  // naming the digest.
  server.answer("contentGet", FakeReply());
  server.start();
  const ClientImage image(ImageDescription("example.test/a:1", indexDescriptor(digestA)));

  EXPECT_EQ(image.resolved().digest, amd64);
  EXPECT_EQ(thrownBy([&] { image.resolved(); }),
            VantrelError(Code::internalError,
                         "failed to resolve indirect index " + digestA + ": no manifests found"));
  EXPECT_EQ(image.resolved(), image.descriptor());
  EXPECT_EQ(thrownBy([&] { image.manifest(VantrelOCI::Platform("arm64", "linux")); }),
            VantrelError(Code::unsupported, "platform linux/arm64"));
  EXPECT_EQ(thrownBy([&] { image.index(); }), VantrelError(Code::notFound, "content with digest " + digestA));
}

}  // namespace
