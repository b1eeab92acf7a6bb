/*
 * Checks how RegistryClient::referrers lists what is attached to a digest, using a scripted local
 * server. The client asks the referrers endpoint first and hands back a 200 answer as it is. Where
 * the script has no such route, it resolves a tag derived from the digest, fetches the index
 * stored there by digest and filters it itself. Failures on that second path end in an empty
 * index, while a refusal such as 405 from the endpoint is thrown.
 */
#include <gtest/gtest.h>

#include "ReplayServer.h"
#include "Thrown.h"
#include "TransferTesting.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace transfertests;
using VantrelOCI::Descriptor;
using VantrelOCI::Index;

const std::string subject = "sha256:" + std::string(64, 'c');
// The subject digest with its colon turned into a dash, as a tag cannot contain a colon.
const std::string fallbackTag = "sha256-" + std::string(64, 'c');

// Digest and size are computed from the content, so a second call with the same arguments gives an
// equal descriptor; the filter test compares against one built that way.
Descriptor entry(const std::string& content, std::optional<std::string> artifactType) {
  Descriptor descriptor = descriptorOf(content, std::string(VantrelOCI::MediaTypes::imageManifest));
  descriptor.artifactType = std::move(artifactType);
  return descriptor;
}

// An index of three referrers, as stored under the fallback tag.
std::string storedIndex() {
  Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(VantrelOCI::MediaTypes::index);
  index.manifests = {entry("sig", "application/vnd.sig"), entry("sbom", "application/vnd.sbom"),
                     entry("plain", std::nullopt)};
  // These annotations show whether an index was passed through whole or rebuilt: a filtered result
  // loses them.
  index.annotations = std::map<std::string, std::string>{{"a", "b"}};
  return JSONCoding::encode(index);
}

// The HEAD turns the tag into a digest, type and length, and the GET then asks for that digest,
// not for the tag. The length is declared separately because the HEAD answer has no body to
// measure. The GET must stay the second entry, since a test below replaces it by position.
ReplayServer::Script fallbackScript(const std::string& index) {
  return {{"HEAD /v2/r/manifests/" + fallbackTag,
           {Answer(200,
                   {{"Docker-Content-Digest", digestOf(index)},
                    {"Content-Type", std::string(VantrelOCI::MediaTypes::index)}},
                   "", index.size())}},
          {"GET /v2/r/manifests/" + digestOf(index), {Answer(200, {}, index)}}};
}

TEST(Referrers, TheEndpointsAnswerIsReturnedUnchanged) {
  REQUIRE_REPLAY_SERVER();
  const std::string index = storedIndex();
  ReplayServer server({{"GET /v2/r/referrers/" + subject, {Answer(200, {}, index)}}});
  auto client = server.client();
  const Index found = client->referrers("r", subject, std::string("application/vnd.sig"));
  // All three entries come back although only one has the requested type: the client does not
  // filter an answer from the endpoint.
  EXPECT_EQ(found.manifests.size(), 3u);
  EXPECT_EQ(found.annotations, (std::map<std::string, std::string>{{"a", "b"}}));
  client->referrers("r", subject, std::string(""));
  client->referrers("r", subject, std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "artifactType=application/vnd.sig");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.oci.image.index.v1+json");
  // An empty type still goes out as a parameter without a value, whereas nullopt leaves the query
  // out.
  EXPECT_EQ(requests[1].query, "artifactType=");
  EXPECT_EQ(requests[2].query, "");
}

TEST(Referrers, WithoutAnEndpointTheTagSchemaIsRead) {
  REQUIRE_REPLAY_SERVER();
  const std::string index = storedIndex();
  ReplayServer server(fallbackScript(index));
  auto client = server.client();

  const Index all = client->referrers("r", subject, std::nullopt);
  EXPECT_EQ(all.manifests.size(), 3u);
  EXPECT_EQ(all.annotations, (std::map<std::string, std::string>{{"a", "b"}}));
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.method + " " + request.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"GET /v2/r/referrers/" + subject, "HEAD /v2/r/manifests/" + fallbackTag,
                                      "GET /v2/r/manifests/" + digestOf(index)}));

  const Index signatures = client->referrers("r", subject, std::string("application/vnd.sig"));
  EXPECT_EQ(signatures.schemaVersion, 2);
  EXPECT_EQ(signatures.mediaType, VantrelOCI::MediaTypes::index);
  // Only "sig" is kept of the three entries; "sbom" has another type and "plain" has none.
  EXPECT_EQ(signatures.manifests, std::vector<Descriptor>{entry("sig", "application/vnd.sig")});
  EXPECT_EQ(signatures.annotations, std::nullopt);
  EXPECT_EQ(signatures.subject, std::nullopt);
  // An empty type is a filter like any other. It does not match the entry that has no type at all,
  // so nothing is left.
  EXPECT_TRUE(client->referrers("r", subject, std::string("")).manifests.empty());
}

TEST(Referrers, FallbackFailuresGiveAnEmptyIndex) {
  REQUIRE_REPLAY_SERVER();
  const std::string index = storedIndex();
  auto tampered = fallbackScript(index);
  // The added space leaves the JSON valid, so parsing alone would not notice the change.
  tampered[1].second = {Answer(200, {}, index + " ")};  // bytes other than the digest names
  // The empty script makes the lookup of the tag fail, the other one the check of the fetched
  // content.
  for (const auto& script : std::vector<ReplayServer::Script>{{}, tampered}) {
    ReplayServer server(script);
    const Index found = server.client()->referrers("r", subject, std::nullopt);
    EXPECT_EQ(found.schemaVersion, 2);
    EXPECT_EQ(found.mediaType, VantrelOCI::MediaTypes::index);
    EXPECT_TRUE(found.manifests.empty());
  }
}

TEST(Referrers, OtherStatusesAreRefusals) {
  REQUIRE_REPLAY_SERVER();
  ReplayServer server({{"GET /v2/r/referrers/" + subject, {Answer(405)}}});
  auto client = server.client();
  EXPECT_EQ(testsupport::thrownBy<VantrelOCI::RegistryClientError>(
                [&] { client->referrers("r", subject, std::nullopt); })
                .status()
                .code,
            405);
  // One request means that the 405 did not set off the tag lookup.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Referrers, FallbackTagReplacesEveryColon) {
  REQUIRE_REPLAY_SERVER();
  ReplayServer server({});
  server.client()->referrers("r", "a:b:c", std::nullopt);
  // Request 0 went to the endpoint, request 1 is the tag lookup. The subject need not be a
  // well-formed digest to get this far.
  EXPECT_EQ(server.requests().at(1).path, "/v2/r/manifests/a-b-c");
}

}  // namespace
