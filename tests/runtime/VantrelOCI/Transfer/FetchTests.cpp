/*
 * Runs the registry client against a local replay server that gives prepared answers per method
 * and path and records the requests it receives. Resolving turns the headers of a HEAD answer into
 * a descriptor; fetching uses a descriptor to choose a path, then checks what arrives against its
 * digest and size. Small documents are returned or decoded in memory, while blobs go to a handler
 * or into a file. For files, the tests also look at the directory afterwards, since a failed
 * download must leave the earlier content in place and nothing beside it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "ReplayServer.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "TransferTesting.h"
#include "VantrelOCI/Client/ContentRules.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace transfertests;
using VantrelOCI::Descriptor;
namespace fs = std::filesystem;

const std::string manifestPath = "/v2/library/app/manifests/v1";
// Well formed, with 64 lowercase hex digits, but not computed from any content. That is enough for
// resolving, which has only headers to go by.
const std::string goodDigest = "sha256:" + std::string(64, 'a');

TEST(Resolve, ReadsTheDescriptorFromTheHead) {
  REQUIRE_REPLAY_SERVER();
  // The parameter after the semicolon must reach the descriptor unchanged; the media type is not
  // cut down to its bare form.
  const std::string type = std::string(VantrelOCI::MediaTypes::index) + "; charset=utf-8";
  // The answer has an empty body but declares a length of 321, so the size in the descriptor can
  // only come from the header.
  ReplayServer server({{"HEAD " + manifestPath,
                        {{200, {{"Docker-Content-Digest", goodDigest}, {"Content-Type", type}}, "", 321}}}});
  const Descriptor descriptor = server.client()->resolve("library/app", "v1");
  EXPECT_EQ(descriptor.mediaType, type);
  EXPECT_EQ(descriptor.digest, goodDigest);
  EXPECT_EQ(descriptor.size, 321);
  EXPECT_EQ(descriptor.annotations, std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].header("Accept"),
            "application/vnd.docker.distribution.manifest.v2+json, "
            "application/vnd.docker.distribution.manifest.list.v2+json, "
            "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, */*");
}

TEST(Resolve, ContentLengthRule) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // The whole text must be one optional sign followed by at least one digit. The largest signed
  // 64-bit value is accepted and one more gives nullopt instead of wrapping round. The smallest is
  // spelled with numeric_limits because C++ reads -9223372036854775808 as a minus applied to a
  // literal too large for the type.
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"+42", 42},
                                         {"-0", 0},
                                         {"-1", -1},
                                         {"9223372036854775807", 9223372036854775807},
                                         {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                         {"9223372036854775808", std::nullopt},
                                         {"42 ", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"+-1", std::nullopt}}) {
    EXPECT_EQ(VantrelOCI::parseDecimalHeader(c.text), c.value) << c.text;
  }
}

TEST(Resolve, RequiredHeaders) {
  REQUIRE_REPLAY_SERVER();
  const std::pair<std::string, std::string> digest{"Docker-Content-Digest", goodDigest};
  const std::pair<std::string, std::string> type{"Content-Type",
                                                 "application/vnd.oci.image.manifest.v1+json"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
  };
  const std::string upper = "sha256:" + std::string(64, 'A');
  // The first two cases each leave out one header. The others have both but a digest of the wrong
  // form, and the message must quote it as received. The uppercase digest has the right length and
  // prefix, so only the case of its letters can be at fault.
  for (const Case& c : std::vector<Case>{
           {{type}, "missing required header Docker-Content-Digest"},
           {{digest}, "missing required header Content-Type"},
           {{{"Docker-Content-Digest", upper}, type},
            "digest " + upper + " must only contain lowercase hex characters"},
           {{{"Docker-Content-Digest", "sha512:abc"}, type},
            "digest sha512:abc is not prefixed with sha256:"},
       }) {
    SCOPED_TRACE(c.message);
    ReplayServer server({{"HEAD " + manifestPath, {{200, c.headers}}}});
    expectVantrelError([&] { server.client()->resolve("library/app", "v1"); },
                       VantrelError::Code::invalidArgument, c.message);
  }
}

TEST(Fetch, RoutesByMediaTypeAndSendsItAsAccept) {
  REQUIRE_REPLAY_SERVER();
  const std::string document = R"({"schemaVersion":2,"manifests":[]})";
  const std::string digest = digestOf(document);
  // Both paths serve the same document, so a request sent to the wrong one would still succeed.
  // Only the recorded path shows which was chosen.
  ReplayServer server({{"GET /v2/r/manifests/" + digest, {{200, {}, document}}},
                       {"GET /v2/r/blobs/" + digest, {{200, {}, document}}}});
  auto client = server.client();
  struct Case {
    std::string mediaType;
    std::string route;
  };
  const std::string index(VantrelOCI::MediaTypes::index);
  // Routing compares the complete media type: the index type goes to manifests, but the same type
  // with "; charset=utf-8" goes to blobs like any other unknown text.
  for (const Case& c :
       std::vector<Case>{{"application/vnd.oci.image.config.v1+json", "blobs"},
                         {index, "manifests"},
                         {"application/vnd.docker.distribution.manifest.v2+json", "manifests"},
                         {index + "; charset=utf-8", "blobs"}}) {
    EXPECT_EQ(client->fetch<VantrelOCI::Index>("r", descriptorOf(document, c.mediaType)).schemaVersion, 2);
    // The server lives through the whole loop and its list of requests grows, so the last entry is
    // the one made by the call just above.
    const auto last = server.requests().back();
    EXPECT_EQ(last.path, "/v2/r/" + c.route + "/" + digest) << c.mediaType;
    EXPECT_EQ(last.header("Accept"), c.mediaType);
  }
  // A blob download asks the blobs path whatever the media type.
  client->fetchBlob("r", descriptorOf(document, index), [](std::int64_t, VantrelOCI::HttpResponse&) {});
  EXPECT_EQ(server.requests().back().path, "/v2/r/blobs/" + digest);
}

TEST(Fetch, DescriptorWithoutMediaTypeSendsNothing) {
  REQUIRE_REPLAY_SERVER();
  ReplayServer server({});
  auto client = server.client();
  // The digest is valid and only the media type is empty, so the missing type is the sole reason
  // for refusal.
  const Descriptor descriptor = descriptorOf("x", "");
  const std::string message = "missing media type for descriptor " + descriptor.digest;
  testsupport::TemporaryDirectory dir;
  // Covers each way of fetching, including both forms of fetchBlob, because the check must come
  // before any request whichever one is called.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { client->fetchData("r", descriptor); },
           [&] { client->fetch<VantrelOCI::Index>("r", descriptor); },
           [&] { client->fetchBlob("r", descriptor, [](std::int64_t, VantrelOCI::HttpResponse&) {}); },
           [&] { client->fetchBlob("r", descriptor, dir / "out", {}); },
       }) {
    expectVantrelError(call, VantrelError::Code::invalidArgument, message);
  }
  EXPECT_TRUE(server.requests().empty());
  // The output file must not be created either, so the check also comes before the destination is
  // touched.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Documents are fetched by digest: what arrives must be what the digest names.
TEST(Fetch, DocumentsAreCheckedAgainstTheirDescriptor) {
  REQUIRE_REPLAY_SERVER();
  const std::string document = R"({"architecture":"amd64"})";
  Descriptor descriptor = descriptorOf(document, "application/vnd.oci.image.config.v1+json");
  // The served text differs from the described one in a single word, "arm64" for "amd64". Both
  // documents are 24 bytes long, so a comparison of sizes would pass and only the digest reveals
  // the change.
  ReplayServer server({{"GET /v2/r/blobs/" + descriptor.digest, {{200, {}, R"({"architecture":"arm64"})"}}}});
  auto client = server.client();
  const std::string message = "content of " + descriptor.digest + " does not match its descriptor";
  expectVantrelError([&] { client->fetchData("r", descriptor); }, VantrelError::Code::invalidArgument,
                     message);
  // The wrong document is still valid JSON, so decoding it would succeed. The error has to come
  // from the content check.
  expectVantrelError([&] { client->fetch<JSONCoding::Json>("r", descriptor); },
                     VantrelError::Code::invalidArgument, message);
}

TEST(Fetch, DocumentsLargerThanTheBufferAreRefused) {
  REQUIRE_REPLAY_SERVER();
  // Valid JSON of 2002 bytes, an array holding only spaces, with a descriptor that matches it.
  // With the client limited to 1000 bytes, the size limit is the only thing left to refuse it.
  const std::string document = "[" + std::string(2000, ' ') + "]";
  const Descriptor descriptor = descriptorOf(document, "application/vnd.oci.image.config.v1+json");
  ReplayServer server({{"GET /v2/r/blobs/" + descriptor.digest, {{200, {}, document}}}});
  EXPECT_THROW(server.client(std::nullopt, 1000)->fetch<JSONCoding::Json>("r", descriptor),
               VantrelOCI::TooManyBytesError);
}

TEST(Fetch, RefusalsCarryTheURLAndTheRegistryError) {
  REQUIRE_REPLAY_SERVER();
  // No path is prepared, so the server answers the request with a 404 and a registry error as the
  // body.
  ReplayServer server({});
  auto client = server.client();
  const Descriptor descriptor = descriptorOf("layer", "application/vnd.oci.image.layer.v1.tar");
  testsupport::TemporaryDirectory dir;
  const auto error = testsupport::thrownBy<VantrelOCI::RegistryClientError>(
      [&] { client->fetchBlob("r", descriptor, dir / "layer", {}); });
  EXPECT_EQ(error.url(), "http://" + server.hostAndPort() + "/v2/r/blobs/" + descriptor.digest);
  EXPECT_EQ(error.status().code, 404);
  // The reason is the body as received: the escaped slashes are still there, which they would not
  // be after parsing and writing it again.
  EXPECT_EQ(error.reason(), R"({"errors":[{"code":"NAME_UNKNOWN","message":"no \/such\/ thing"}]})");
  EXPECT_FALSE(fs::exists(dir / "layer"));
}

TEST(FetchBlob, DeclaredLengthReachesTheHandler) {
  REQUIRE_REPLAY_SERVER();
  const Descriptor descriptor = descriptorOf("abc", "application/octet-stream");
  Answer unmeasured(200, {}, "abc");
  unmeasured.noLength = true;
  // Two answers for one path are given out in turn. The first download gets a declared length and
  // the second does not.
  ReplayServer server({{"GET /v2/r/blobs/" + descriptor.digest, {Answer(200, {}, "abc"), unmeasured}}});
  auto client = server.client();
  std::optional<std::int64_t> seen;
  std::string body;
  client->fetchBlob("r", descriptor, [&](std::int64_t length, VantrelOCI::HttpResponse& response) {
    seen = length;
    // The body may arrive in several pieces, so each chunk is appended. The handler does the
    // reading itself; the client hands it the length and the open response.
    response.readBody([&](auto chunk) { body.append(chunk.begin(), chunk.end()); });
  });
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(body, "abc");
  // This takes the second answer. Without a length there is no number to hand to the handler, so
  // the call fails even though the body is the right one.
  expectVantrelError(
      [&] { client->fetchBlob("r", descriptor, [](std::int64_t, VantrelOCI::HttpResponse&) {}); },
      VantrelError::Code::invalidArgument, "missing required header Content-Length");
}

TEST(FetchBlob, StreamsIntoAFileReplacingWhatWasThere) {
  REQUIRE_REPLAY_SERVER();
  // Three MiB plus 123 bytes makes 3145851, which is no multiple of a power-of-two buffer size, so
  // the final piece is a partial one.
  std::string layer(3 * 1048576 + 123, '\0');
  // Steps through the alphabet, giving a, f, k and so on, and repeats every 26 bytes. As 1048576
  // leaves a remainder of 22 when divided by 26, pieces swapped or shifted by one MiB would not
  // match the expected text.
  for (std::size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<char>('a' + i * 31 % 26);
  const Descriptor descriptor = descriptorOf(layer, "application/vnd.oci.image.layer.v1.tar");
  const Descriptor empty = descriptorOf("", "application/vnd.oci.image.layer.v1.tar");
  ReplayServer server({{"GET /v2/r/blobs/" + descriptor.digest, {{200, {}, layer}}},
                       {"GET /v2/r/blobs/" + empty.digest, {{200, {}, ""}}}});
  auto client = server.client();
  testsupport::TemporaryDirectory dir;
  testsupport::writeFile(dir / "layer",
                         "an older, longer file that must not survive in part " + std::string(100, 'o'));

  std::vector<VantrelExtras::ProgressEvent> events;
  // Events arrive in batches, so they are gathered into one list before being checked.
  auto downloaded = client->fetchBlob("r", descriptor, dir / "layer", [&](const auto& batch) {
    events.insert(events.end(), batch.begin(), batch.end());
  });
  EXPECT_EQ(downloaded.size, static_cast<std::int64_t>(layer.size()));
  EXPECT_EQ(VantrelOCI::ParsedDigest(downloaded.digest).description(), descriptor.digest);
  EXPECT_EQ(testsupport::readFile(dir / "layer"), layer);
  std::int64_t total = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.event(), "add-size");
    // Each event carries the bytes added since the one before, not a running total, so the values
    // must add up to the size of the download.
    total += event.value();
  }
  // More than one event shows that progress is reported while the data arrives and not just once
  // at the end.
  EXPECT_GT(events.size(), 1u);
  EXPECT_EQ(total, downloaded.size);

  // An empty blob still produces a file, with size 0 and the digest of empty content. The progress
  // handler may be left empty.
  auto nothing = client->fetchBlob("r", empty, dir / "empty", {});
  EXPECT_EQ(nothing.size, 0);
  EXPECT_EQ(VantrelOCI::ParsedDigest(nothing.digest).description(), empty.digest);
  EXPECT_EQ(testsupport::readFile(dir / "empty"), "");
}

// A blob is named by its digest: content of another digest or size never
// replaces the file, and nothing beyond the descriptor's size is read.
TEST(FetchBlob, ContentOtherThanTheDescriptorSaysIsRefused) {
  REQUIRE_REPLAY_SERVER();
  const std::string layer(1048576, 'L');
  const Descriptor descriptor = descriptorOf(layer, "application/vnd.oci.image.layer.v1.tar");
  std::string tampered = layer;
  // One byte is changed and the length stays the same, so the size agrees and only the digest can
  // tell the two apart.
  tampered[4096] = 'T';
  struct Case {
    std::string name;
    Answer answer;
  };
  // The lengths are 1048576 bytes for the tampered body, 1048580 for the longer and 1048575 for
  // the shorter. The last case sends the right bytes but declares 2^40 of them, so the declared
  // length alone is reason to refuse. All four must give the same message.
  for (const Case& c : std::vector<Case>{{"tampered", {200, {}, tampered}},
                                         {"longer", {200, {}, layer + "more"}},
                                         {"shorter", {200, {}, layer.substr(1)}},
                                         {"declared longer", {200, {}, layer, std::size_t{1} << 40}}}) {
    SCOPED_TRACE(c.name);
    ReplayServer server({{"GET /v2/r/blobs/" + descriptor.digest, {c.answer}}});
    testsupport::TemporaryDirectory dir;
    testsupport::writeFile(dir / "layer", "good");
    expectVantrelError([&] { server.client()->fetchBlob("r", descriptor, dir / "layer", {}); },
                       VantrelError::Code::invalidArgument,
                       "content of " + descriptor.digest + " does not match its descriptor");
    // Listing the directory also catches a temporary file left behind, which reading "layer" alone
    // would miss.
    EXPECT_EQ(testsupport::namesIn(dir.path()), std::vector<std::string>{"layer"});
    // Comparing inside EXPECT_TRUE keeps a failing run from printing a megabyte of layer content.
    EXPECT_TRUE(testsupport::readFile(dir / "layer") == "good") << "the file was replaced";
  }
}

// A download that breaks off or is refused leaves the file that was there
// before untouched, and no partial file beside it.
TEST(FetchBlob, AFailedDownloadNeverReplacesAGoodFile) {
  REQUIRE_REPLAY_SERVER();
  const std::string layer(2 * 1048576, 'L');
  const Descriptor descriptor = descriptorOf(layer, "application/vnd.oci.image.layer.v1.tar");
  struct Case {
    std::string name;
    Answer answer;
  };
  // The first answer declares 2 MiB but sends only half, so it fails after data has already
  // arrived. The second fails on its status, before any layer content is received.
  for (const Case& c : std::vector<Case>{{"cut short", {200, {}, layer.substr(0, 1048576), layer.size()}},
                                         {"refused", {500, {}, "broken"}}}) {
    SCOPED_TRACE(c.name);
    ReplayServer server({{"GET /v2/r/blobs/" + descriptor.digest, {c.answer}}});
    testsupport::TemporaryDirectory dir;
    testsupport::writeFile(dir / "layer", "good");
    // Only the fact of failure is checked, since a broken transfer and a refused request need not
    // raise the same type of error.
    EXPECT_ANY_THROW(server.client()->fetchBlob("r", descriptor, dir / "layer", {}));
    EXPECT_EQ(testsupport::readFile(dir / "layer"), "good");
    std::vector<std::string> names;
    // Every entry is collected, whatever its name, so a leftover partial file would make the list
    // differ. With a single name expected, the unspecified order of directory_iterator does not
    // matter.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"layer"});
  }
}

}  // namespace
