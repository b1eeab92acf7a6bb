/*
 * Drives RegistryClient::push against a scripted local HTTP server and checks both the requests it
 * sends and the errors it raises. The tests compute a descriptor from their content, script
 * answers by method and path, push, and then read the recorded requests back in order. A blob goes
 * through a HEAD, a POST that opens an upload and a PUT to the location the POST returned; a
 * manifest needs only the HEAD and one PUT. Where a script has no route for the HEAD, the request
 * is still recorded and the push carries on as for absent content.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ReplayServer.h"
#include "Thrown.h"
#include "TransferTesting.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace transfertests;
using VantrelOCI::Descriptor;

const std::string manifestType(VantrelOCI::MediaTypes::imageManifest);
const std::string layerType = "application/vnd.oci.image.layer.v1.tar";

// Adds the question mark only when there is a query, so that a whole exchange can be compared as
// one list of strings, order included.
std::vector<std::string> methodsAndPaths(const ReplayServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.requests())
    lines.push_back(request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query));
  return lines;
}

// The repository is fixed to "r", hence the /v2/r/ in the scripted routes. The content is passed
// as a stream generator, not as a finished stream, because push may need to read it again for a
// retry.
void push(VantrelOCI::RegistryClient& client, const std::string& ref, const Descriptor& descriptor,
          const std::string& content) {
  client.push("r", ref, descriptor, VantrelOCI::streamOfBytes(bytesOf(content)), {});
}

TEST(PushBlob, MonolithicUploadToTheLocationWithTheDigest) {
  REQUIRE_REPLAY_SERVER();
  const std::string layer(300000, 'b');
  const Descriptor descriptor = descriptorOf(layer, layerType);
  // The location already has a query, so the digest must be appended with an ampersand and the
  // escaped %3D must stay escaped: "_state=a%3Db" goes out as "_state=a%3Db&digest=sha256:...".
  ReplayServer server({
      {"POST /v2/r/blobs/uploads/", {Answer(202, {{"Location", "/upload/here?_state=a%3Db"}})}},
      {"PUT /upload/here", {Answer(201, {{"Docker-Content-Digest", descriptor.digest}})}},
  });
  auto client = server.client();
  // A blob is addressed by its digest alone, so the reference given here must not turn up in any
  // of the expected requests.
  push(*client, "ignored", descriptor, layer);
  EXPECT_EQ(methodsAndPaths(server),
            (std::vector<std::string>{"HEAD /v2/r/blobs/" + descriptor.digest, "POST /v2/r/blobs/uploads/",
                                      "PUT /upload/here?_state=a%3Db&digest=" + descriptor.digest}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].header("Accept"), layerType + ", */*");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/octet-stream");
  // The announced length and the bytes that arrived are checked separately, since the header alone
  // would not show that the whole body was sent.
  EXPECT_EQ(requests[2].header("Content-Length"), "300000");
  EXPECT_EQ(requests[2].bodyLength, layer.size());
}

TEST(PushBlob, AnAbsoluteLocationStillGoesToTheRegistry) {
  REQUIRE_REPLAY_SERVER();
  const Descriptor descriptor = descriptorOf("blob", layerType);
  // Names under .invalid never resolve, so the PUT can only arrive if the client takes the path
  // /up/1 from the location and keeps its own host and port.
  ReplayServer server({
      {"POST /v2/r/blobs/uploads/", {Answer(202, {{"Location", "https://elsewhere.invalid:9/up/1"}})}},
      {"PUT /up/1", {Answer(201, {{"Docker-Content-Digest", descriptor.digest}})}},
  });
  push(*server.client(), "", descriptor, "blob");
  const auto requests = server.requests();
  // This has to be an ASSERT, as the lines below index the third request and would read past the
  // end of a shorter list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].header("Host"), server.hostAndPort());
  EXPECT_EQ(requests[2].query, "digest=" + descriptor.digest);
}

TEST(PushBlob, ExistingContentAndRefusals) {
  REQUIRE_REPLAY_SERVER();
  const Descriptor descriptor = descriptorOf("blob", layerType);
  const std::string head = "HEAD /v2/r/blobs/" + descriptor.digest;
  const std::string post = "POST /v2/r/blobs/uploads/";
  const Answer upload(202, {{"Location", "/up/1"}});
  struct Case {
    std::string name;
    ReplayServer::Script script;
    // Shows how far the push got: 1 means it stopped after the HEAD, 2 after the POST, 3 after the
    // PUT.
    std::size_t requests;
    std::optional<std::string> vantrelMessage;  // else a refused status
    int status = 0;
  };
  // A HEAD answered 200, or a POST answered 201, means the registry already has the blob. Only a
  // 202 with a usable Location opens an upload, so the 203 is refused although its location is
  // fine. The PUT in turn must give 201: a 202 is refused even with the right digest, and a 201
  // whose digest header is absent or different counts as a mismatch. Rows without a HEAD route get
  // past that step, while an explicit 400 there ends the push.
  for (const Case& c : std::vector<Case>{
           {"HEAD finds it", {{head, {Answer(200)}}}, 1, "content already exists " + descriptor.digest},
           {"POST finds it", {{post, {Answer(201)}}}, 2, "content already exists " + descriptor.digest},
           {"HEAD refused", {{head, {Answer(400)}}}, 1, std::nullopt, 400},
           {"POST without location", {{post, {Answer(202)}}}, 2, "missing required header Location"},
           {"POST location no URL", {{post, {Answer(202, {{"Location", "::"}})}}}, 2, "invalid url ::"},
           {"POST 203", {{post, {Answer(203, {{"Location", "/up/1"}})}}}, 2, std::nullopt, 203},
           {"PUT 202",
            {{post, {upload}}, {"PUT /up/1", {Answer(202, {{"Docker-Content-Digest", descriptor.digest}})}}},
            3,
            std::nullopt,
            202},
           {"PUT 201 without digest", {{post, {upload}}, {"PUT /up/1", {Answer(201)}}}, 3, "digest mismatch"},
           {"PUT 201 other digest",
            {{post, {upload}}, {"PUT /up/1", {Answer(201, {{"Docker-Content-Digest", digestOf("x")}})}}},
            3,
            "digest mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server, so the request count at the end covers this row alone.
    ReplayServer server(c.script);
    auto client = server.client();
    if (c.vantrelMessage) {
      try {
        push(*client, "", descriptor, "blob");
        // The checks sit in the catch block, so without this line a push that wrongly succeeds
        // would go unnoticed.
        ADD_FAILURE() << "pushed";
      } catch (const VantrelError& error) {
        EXPECT_EQ(error.message, *c.vantrelMessage);
        // The error code is pinned only for the rows about existing content; the other messages
        // are compared by text alone.
        if (c.vantrelMessage->starts_with("content already exists")) {
          EXPECT_EQ(error.code, VantrelError::Code::exists);
        }
      }
    } else {
      EXPECT_EQ(testsupport::thrownBy<VantrelOCI::RegistryClientError>(
                    [&] { push(*client, "", descriptor, "blob"); })
                    .status()
                    .code,
                c.status);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// The declared size goes out as the length; a stream of another length
// fails the upload rather than leaving the registry waiting.
TEST(PushBlob, AStreamOfAnotherLengthThanDeclaredFails) {
  REQUIRE_REPLAY_SERVER();
  // The content "blob" has 4 bytes, so a declared 10 leaves the stream 6 bytes short and a
  // declared 2 leaves 2 bytes over.
  for (std::int64_t declared : {10, 2}) {
    SCOPED_TRACE(declared);
    Descriptor descriptor = descriptorOf("blob", layerType);
    // Only the size is changed; the digest still belongs to the real content, which leaves the
    // length as the sole reason to fail.
    descriptor.size = declared;
    // The server is ready to accept the upload with the right digest, so the error has to come
    // from the client's own comparison of lengths.
    ReplayServer server({{"POST /v2/r/blobs/uploads/", {Answer(202, {{"Location", "/up/1"}})}},
                         {"PUT /up/1", {Answer(201, {{"Docker-Content-Digest", descriptor.digest}})}}});
    try {
      push(*server.client(), "", descriptor, "blob");
      ADD_FAILURE() << "pushed";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_TRUE(error.message.starts_with("content stream of " + descriptor.digest +
                                            " does not hold the declared " + std::to_string(declared) +
                                            " bytes"))
          << error.message;
    }
  }
}

TEST(PushManifest, ReferenceChoice) {
  REQUIRE_REPLAY_SERVER();
  const std::string manifest = R"({"schemaVersion":2})";
  const Descriptor descriptor = descriptorOf(manifest, manifestType);
  const std::string other = digestOf("other");
  struct Case {
    std::string ref;
    std::string reference;
  };
  // The tag is used when it stands alone or beside the descriptor's own digest. With a different
  // digest behind the @, the tag is dropped and the descriptor's digest is used, and the same
  // happens when no tag is left, as in "" or "@sha256:...".
  for (const Case& c : std::vector<Case>{{"v1", "v1"},
                                         {"v1@" + descriptor.digest, "v1"},
                                         {"v1@" + other, descriptor.digest},
                                         {"", descriptor.digest},
                                         {"@" + descriptor.digest, descriptor.digest}}) {
    SCOPED_TRACE(c.ref);
    ReplayServer server({{"PUT /v2/r/manifests/" + c.reference,
                          {Answer(201, {{"Docker-Content-Digest", descriptor.digest}})}}});
    push(*server.client(), c.ref, descriptor, manifest);
    const auto requests = server.requests();
    // Two requests, a HEAD and a PUT to the same path: a manifest opens no upload with a POST.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "HEAD /v2/r/manifests/" + c.reference);
    EXPECT_EQ(requests[1].path, "/v2/r/manifests/" + c.reference);
    EXPECT_EQ(requests[1].header("Content-Type"), manifestType);
    EXPECT_EQ(requests[1].bodyLength, manifest.size());
  }
}

TEST(PushManifest, ExistenceUnderATagDependsOnItsDigest) {
  REQUIRE_REPLAY_SERVER();
  const std::string manifest = R"({"schemaVersion":2})";
  const Descriptor descriptor = descriptorOf(manifest, manifestType);
  const Answer stored(201, {{"Docker-Content-Digest", descriptor.digest}});
  struct Case {
    std::string ref;
    Answer head;
    bool uploads;
  };
  // A tag can point to other content, so a 200 for "v1" counts as existing only if its digest
  // header equals the descriptor's; an older digest or no header leads to an upload. With an empty
  // reference the path itself names the digest, and a bare 200 is enough.
  for (const Case& c : std::vector<Case>{
           {"v1", Answer(200, {{"Docker-Content-Digest", digestOf("older")}}), true},
           {"v1", Answer(200), true},
           {"v1", Answer(200, {{"Docker-Content-Digest", descriptor.digest}}), false},
           {"", Answer(200), false},
       }) {
    const std::string reference = c.ref.empty() ? descriptor.digest : c.ref;
    ReplayServer server(
        {{"HEAD /v2/r/manifests/" + reference, {c.head}}, {"PUT /v2/r/manifests/" + reference, {stored}}});
    auto client = server.client();
    if (c.uploads) {
      push(*client, c.ref, descriptor, manifest);
    } else {
      expectVantrelError([&] { push(*client, c.ref, descriptor, manifest); }, VantrelError::Code::exists,
                         "content already exists " + descriptor.digest);
    }
    EXPECT_EQ(server.requests().size(), c.uploads ? 2u : 1u) << reference;
  }
}

TEST(Push, MediaTypeIsRequired) {
  REQUIRE_REPLAY_SERVER();
  ReplayServer server({});
  const Descriptor descriptor = descriptorOf("x", "");
  expectVantrelError([&] { push(*server.client(), "v1", descriptor, "x"); },
                     VantrelError::Code::invalidArgument,
                     "missing media type for descriptor " + descriptor.digest);
  // The descriptor is rejected before the HEAD, so nothing reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

// Every attempt of a PUT reads a fresh stream; a generator failing on a
// re-send fails the push with its own error. A progress handler is never called.
TEST(Push, StreamIsMadeAnewForEveryAttempt) {
  REQUIRE_REPLAY_SERVER();
  const std::string manifest = R"({"schemaVersion":2})";
  const Descriptor descriptor = descriptorOf(manifest, manifestType);
  // The two answers are played in turn: the first PUT gets the 503, the second the 201.
  ReplayServer server({{"PUT /v2/r/manifests/v1",
                        {Answer(503), Answer(201, {{"Docker-Content-Digest", descriptor.digest}})}}});
  // The predicate picks statuses of 500 and above for another attempt, which covers the 503.
  VantrelOCI::RetryOptions retry{3, 1'000'000,
                                 [](const VantrelOCI::HttpResponse& r) { return r.statusCode() > 499; }};
  auto client = server.client(retry);
  int generated = 0;
  bool progressCalled = false;
  auto generator = [&]() {
    ++generated;
    return VantrelOCI::streamOfBytes(bytesOf(manifest))();
  };
  client->push("r", "v1", descriptor, generator, [&](const auto&) { progressCalled = true; });
  // One call for each PUT; the HEAD needs no content and makes no stream.
  EXPECT_EQ(generated, 2);
  EXPECT_FALSE(progressCalled);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Both PUTs carry the full length. Had the second one continued with the stream the first had
  // used up, its body would be short.
  EXPECT_EQ(requests[1].bodyLength, manifest.size());
  EXPECT_EQ(requests[2].bodyLength, manifest.size());

  ReplayServer again({{"PUT /v2/r/manifests/v1", {Answer(503)}}});
  int calls = 0;
  auto failingSecondTime = [&]() -> VantrelOCI::ContentClient::ByteBufferStream {
    // The first call feeds the PUT that gets the 503, and the second throws before another PUT
    // goes out. The log therefore ends with two requests, the HEAD and one PUT.
    if (++calls == 2) throw std::runtime_error("source gone");
    return VantrelOCI::streamOfBytes(bytesOf(manifest))();
  };
  auto retrying = again.client(retry);
  try {
    retrying->push("r", "v1", descriptor, failingSecondTime, {});
    ADD_FAILURE() << "pushed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "source gone");
  }
  EXPECT_EQ(again.requests().size(), 2u);
}

}  // namespace
