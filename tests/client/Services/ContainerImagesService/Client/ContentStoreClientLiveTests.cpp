// The remote content store against the images service process: blobs go in
// through ingest sessions and come back as files of the service's store.
#include <gtest/gtest.h>

#include "../../ContainerAPIService/Client/ClientTestSupport.h"
#include "LiveImagesService.h"
#include "Services/ContainerImagesService/Client/RemoteContentStoreClient.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"

namespace {

using clienttests::thrownBy;
using namespace imagesservicetest;
using ContainerImagesServiceClient::RemoteContentStoreClient;
namespace fs = std::filesystem;

// Gives the whole digest with its algorithm, such as "sha256:" and the hex digits; hexOf cuts that
// down to the digits, which name the blob files and appear in the service's replies.
std::string digestOf(const std::string& bytes) {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(bytes)).description();
}

std::string hexOf(const std::string& digest) {
  return VantrelOCI::validatedDigestEncoding(digest);
}

// The service is declared ahead of the store, so it is constructed first and destroyed last.
class ContentStoreClientLive : public ::testing::Test {
 protected:
  // Takes the blobs in through one session; returns what the service reports.
  std::vector<std::string> ingest(const std::vector<std::string>& blobs) {
    return store.ingest([&](const fs::path& directory) {
      for (const auto& blob : blobs) testsupport::writeFile(directory / hexOf(digestOf(blob)), blob);
    });
  }

  LiveImagesService service;
  RemoteContentStoreClient store;
};

TEST_F(ContentStoreClientLive, IngestedBlobsAreReadDeletedAndCounted) {
  const std::string document = R"({"schemaVersion":2})";
  const std::string layer(100000, 'x');
  auto taken = ingest({document, layer});
  // Both lists are sorted so that the comparison does not depend on the order in which the service
  // reports the blobs.
  std::sort(taken.begin(), taken.end());
  std::vector<std::string> expected{hexOf(digestOf(document)), hexOf(digestOf(layer))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(taken, expected);

  const auto content = store.get(digestOf(layer));
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->path(), service.appRoot() / "content" / "blobs" / "sha256" / hexOf(digestOf(layer)));
  EXPECT_EQ(content->size(), layer.size());
  using Document = std::map<std::string, int>;
  // The typed get decodes the blob as JSON, where the plain one hands back the content with its
  // path and size.
  EXPECT_EQ(store.get<Document>(digestOf(document)), (Document{{"schemaVersion", 2}}));
  // Just a lower bound: the document is stored too, and allocated space can exceed a file's
  // length.
  EXPECT_GE(store.totalAllocatedSize(), layer.size());

  // Unknown blobs are no error: they are simply not there.
  const std::string absent = digestOf("never stored");
  EXPECT_EQ(store.get(absent), nullptr);
  EXPECT_EQ(store.get<Document>(absent), std::nullopt);
  // A digest that is none is the service's error.
  EXPECT_THROW(store.get("sha256:nothex"), VantrelError);

  // A digest that is not stored does not fail the deletion; it is merely left out of the returned
  // names.
  const auto deleted = store.deleteDigests({digestOf(layer), absent});
  EXPECT_EQ(deleted.names, std::vector<std::string>{hexOf(digestOf(layer))});
  EXPECT_GE(deleted.bytes, layer.size());
  EXPECT_EQ(store.get(digestOf(layer)), nullptr);

  // The store now holds the document and the layer again. Keeping the layer deletes the document,
  // and keeping nothing then deletes the layer.
  ingest({layer});
  const auto kept = store.deleteKeeping({digestOf(layer)});
  EXPECT_EQ(kept.names, std::vector<std::string>{hexOf(digestOf(document))});
  const auto all = store.deleteKeeping({});
  EXPECT_EQ(all.names, std::vector<std::string>{hexOf(digestOf(layer))});
}

TEST_F(ContentStoreClientLive, SessionsStayOpenUntilCompletedOrCancelled) {
  const auto session = store.newIngestSession();
  EXPECT_EQ(session.ingestDir, service.appRoot() / "content" / "ingest" / session.id);
  EXPECT_TRUE(fs::is_directory(session.ingestDir));
  store.cancelIngestSession(session.id);
  EXPECT_FALSE(fs::exists(session.ingestDir));
  // Cancelling a session a second time is accepted, whereas completing a cancelled one is an
  // error, as shown below.
  EXPECT_NO_THROW(store.cancelIngestSession(session.id));

  const auto unknown = store.newIngestSession();
  store.cancelIngestSession(unknown.id);
  EXPECT_EQ(thrownBy([&] { store.completeIngestSession(unknown.id); }),
            VantrelError(VantrelError::Code::internalError, "invalid session id " + unknown.id));

  // A body that fails passes its own error on and leaves its session open.
  fs::path left;
  // A type of the test's own proves that the body's exception comes through as it was thrown, not
  // turned into a VantrelError.
  struct BodyFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(store.ingest([&](const fs::path& directory) {
    left = directory;
    testsupport::writeFile(directory / hexOf(digestOf("half")), "half");
    throw BodyFailure("the body gave up");
  }),
               BodyFailure);
  // The file still lies in the session's directory, yet the store does not serve it, because the
  // session was not completed.
  EXPECT_TRUE(fs::exists(left / hexOf(digestOf("half"))));
  EXPECT_EQ(store.get(digestOf("half")), nullptr);
}

}  // namespace
