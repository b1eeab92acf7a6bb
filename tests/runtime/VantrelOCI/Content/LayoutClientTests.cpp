/*
 * These tests run the layout client on temporary directories and compare the files it leaves with
 * exact text. The first group covers the control files, oci-layout and index.json, and the image
 * names kept in descriptor annotations, using static functions that take a directory or a
 * descriptor. The second group shares a fixture whose client pushes blobs through the ingest area
 * into blobs/sha256 and fetches them back. Some tests write into the blob directory directly, to
 * get content in place that a push would have refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "ContentTesting.h"
#include "TestSupport.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using contenttesting::bytesOf;
using contenttesting::descriptorOf;
using contenttesting::expectVantrelError;
using contenttesting::hexOf;
using VantrelOCI::Descriptor;
using VantrelOCI::LocalOCILayoutClient;
namespace fs = std::filesystem;
using testsupport::namesIn;

TEST(LayoutControlFiles, WrittenCompactWithPlainSlashesAndNoSessionArea) {
  testsupport::TemporaryDirectory dir;
  LocalOCILayoutClient client(dir.path());
  // Opening a client creates the ingest directory. Checking it here gives the later listing its
  // meaning: the directory was there and createOCILayoutStructure removed it.
  EXPECT_TRUE(fs::is_directory(dir / "ingest"));
  Descriptor first = descriptorOf("{}", std::string(VantrelOCI::MediaTypes::imageManifest));
  LocalOCILayoutClient::setImageReferenceAnnotation(first, "example.com/app:v1");
  Descriptor second = descriptorOf("[]", std::string(VantrelOCI::MediaTypes::index));

  LocalOCILayoutClient::createOCILayoutStructure(dir.path(), {first, second});
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"blobs", "index.json", "oci-layout"}));
  EXPECT_EQ(testsupport::readFile(dir / "oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  // Keys stand in a fixed order here, not sorted, and slashes are not escaped. Both sizes are 2
  // because the contents "{}" and "[]" are two bytes long, and the second descriptor shows that
  // absent annotations are left out rather than written as null.
  EXPECT_EQ(
      testsupport::readFile(dir / "index.json"),
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
          first.digest +
          R"(","size":2,"annotations":{"com.veduv.vantrel.image.name":"example.com/app:v1",)"
          R"("io.containerd.image.name":"example.com/app:v1","org.opencontainers.image.ref.name":"example.com/app:v1"}},)"
          R"({"mediaType":"application/vnd.oci.image.index.v1+json","digest":")" +
          second.digest + R"(","size":2}]})");

  auto index = LocalOCILayoutClient::loadIndexFromOCILayout(dir.path());
  EXPECT_EQ(index.schemaVersion, 2);
  EXPECT_EQ(index.mediaType, VantrelOCI::MediaTypes::index);
  // Reading back must give equal descriptors in the same order, including the three name
  // annotations of the first and the absence of annotations on the second.
  EXPECT_EQ(index.manifests, (std::vector<Descriptor>{first, second}));
}

TEST(LayoutControlFiles, ReadingRefusals) {
  const std::string index = R"({"schemaVersion":2,"manifests":[]})";
  struct Case {
    std::string name;
    std::optional<std::string> layout;  // "oci-layout"; none: no file
    std::optional<std::string> indexJSON;
    std::optional<VantrelError::Code> code;  // none: a JSON reading error
    std::string message;                     // after the directory's path, when there is a code
  };
  // Each row breaks one thing. The row without index.json has layout version "2.0" and still ends
  // in the missing index, so the version value alone does not stop the reading. An extra member
  // that is not a string makes the whole oci-layout file undecodable, even with the required key
  // present.
  for (const Case& c : std::vector<Case>{
           {"no oci-layout", std::nullopt, index, VantrelError::Code::notFound, "/oci-layout"},
           {"empty object", "{}", index, VantrelError::Code::empty, "missing key imageLayoutVersion in "},
           {"other key", R"({"version":"1.0.0"})", index, VantrelError::Code::empty,
            "missing key imageLayoutVersion in "},
           {"non-string member", R"({"imageLayoutVersion":"1.0.0","n":1})", index, std::nullopt, ""},
           {"not JSON", "layout", index, std::nullopt, ""},
           {"no index.json", R"({"imageLayoutVersion":"2.0"})", std::nullopt, VantrelError::Code::notFound,
            "/index.json"},
           {"index not an index", R"({"imageLayoutVersion":"1.0.0"})", "[]", std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryDirectory dir;
    if (c.layout) testsupport::writeFile(dir / "oci-layout", *c.layout);
    if (c.indexJSON) testsupport::writeFile(dir / "index.json", *c.indexJSON);
    // Rows without a code expect the decoder's own exception type, so they must leave the loop
    // body before the comparison of code and message.
    if (!c.code) {
      EXPECT_THROW(LocalOCILayoutClient::loadIndexFromOCILayout(dir.path()), JSONCoding::DecodingError);
      continue;
    }
    // The path stands at different ends of the two kinds of message. "/index.json" becomes the
    // directory followed by "/index.json", while "missing key imageLayoutVersion in " is followed
    // by the full path of oci-layout.
    const std::string message = c.message.starts_with("/") ? dir.path().string() + c.message
                                                           : c.message + (dir / "oci-layout").string();
    expectVantrelError([&] { LocalOCILayoutClient::loadIndexFromOCILayout(dir.path()); }, *c.code, message);
  }
}

TEST(LayoutControlFiles, AreBoundedToFourMebibytes) {
  testsupport::TemporaryDirectory dir;
  // The limit is 4 * 1024 * 1024 = 4194304 bytes. The JSON itself takes 30 bytes, so 4194274
  // blanks fill the file to exactly the limit, which must still be accepted.
  const std::string layout = R"({"imageLayoutVersion":"1.0.0"})";
  // Padding with blanks keeps the JSON valid at any length.
  testsupport::writeFile(dir / "oci-layout", layout + std::string(4194304 - layout.size(), ' '));
  testsupport::writeFile(dir / "index.json", R"({"schemaVersion":2,"manifests":[]})");
  EXPECT_EQ(LocalOCILayoutClient::loadIndexFromOCILayout(dir.path()).schemaVersion, 2);
  // One blank more makes 4194305 bytes. The content is still valid JSON, so only the length can be
  // the reason for the refusal.
  testsupport::writeFile(dir / "oci-layout", layout + std::string(4194305 - layout.size(), ' '));
  expectVantrelError(
      [&] { LocalOCILayoutClient::loadIndexFromOCILayout(dir.path()); }, VantrelError::Code::invalidArgument,
      (dir / "oci-layout").string() + " exceeds the 4194304 byte limit for OCI layout control files");
}

TEST(LayoutImageNames, ReadInKeyOrderWithUntaggedFallback) {
  const std::string vantrel = "com.veduv.vantrel.image.name";
  const std::string containerd = "io.containerd.image.name";
  const std::string oci = "org.opencontainers.image.ref.name";
  struct Case {
    std::optional<std::map<std::string, std::string>> annotations;
    std::string expected;
  };
  Descriptor descriptor = descriptorOf("x", "application/octet-stream");
  // The rows drop the preferred key one at a time to show the order of precedence. A key that is
  // present with an empty value still wins, so the fallback depends on the key being absent, not
  // on the name being empty. Unrelated annotations count as no name.
  for (const Case& c : std::vector<Case>{
           {std::map<std::string, std::string>{{oci, "c"}, {containerd, "b"}, {vantrel, "a"}}, "a"},
           {std::map<std::string, std::string>{{oci, "c"}, {containerd, "b"}}, "b"},
           {std::map<std::string, std::string>{{oci, "c"}}, "c"},
           {std::map<std::string, std::string>{{vantrel, ""}}, ""},
           {std::map<std::string, std::string>{{"other", "d"}}, "untagged@" + descriptor.digest},
           {std::nullopt, "untagged@" + descriptor.digest},
       }) {
    descriptor.annotations = c.annotations;
    EXPECT_EQ(LocalOCILayoutClient::getImageReferencefromDescriptor(descriptor), c.expected);
  }

  // Setting a name writes all three keys, replacing the old value under one of them, and must keep
  // annotations it does not own.
  descriptor.annotations = std::map<std::string, std::string>{{"keep", "me"}, {oci, "old"}};
  LocalOCILayoutClient::setImageReferenceAnnotation(descriptor, "new");
  EXPECT_EQ(descriptor.annotations,
            (std::map<std::string, std::string>{
                {"keep", "me"}, {vantrel, "new"}, {containerd, "new"}, {oci, "new"}}));
}

class LayoutClientTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // client opens a layout in it and is removed only after the client is gone.
  testsupport::TemporaryDirectory dir;
  LocalOCILayoutClient client{dir / "layout"};
  fs::path blobs() const { return dir / "layout" / "blobs" / "sha256"; }
  fs::path ingestArea() const { return dir / "layout" / "ingest"; }

  // Repository and tag are filled in here but left empty in the direct calls below. The blob's
  // location follows from the descriptor's digest alone.
  void push(const std::string& content, const Descriptor& descriptor) {
    client.push("repo", "tag", descriptor, VantrelOCI::streamOfBytes(bytesOf(content)), {});
  }
};

TEST_F(LayoutClientTest, PushStoresStreamedContentUnderItsDigest) {
  const std::string content(3 * 1048576 + 5, 'z');
  testsupport::writeFile(dir / "source", content);
  const Descriptor descriptor = descriptorOf(content, "application/vnd.oci.image.layer.v1.tar");
  client.push("", "", descriptor, VantrelOCI::streamOfFile(dir / "source", 65536), {});
  EXPECT_EQ(testsupport::readFile(blobs() / hexOf(content)), content);
  // A finished push must not leave its session directory behind.
  EXPECT_TRUE(namesIn(ingestArea()).empty());

  // The same blob again: accepted, the stored file untouched.
  struct stat before {};
  ::stat((blobs() / hexOf(content)).c_str(), &before);
  push(content, descriptor);
  struct stat after {};
  ::stat((blobs() / hexOf(content)).c_str(), &after);
  // An equal inode number means the file was neither rewritten nor replaced by a renamed copy.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(LayoutClientTest, AFailedPushLeavesNeitherBlobNorSession) {
  const Descriptor descriptor = descriptorOf("expected", "application/octet-stream");
  // The descriptor was made for "expected", but other bytes are streamed. The mismatch is found
  // from the streamed content, so the descriptor's claim is not enough to store a blob under its
  // name.
  expectVantrelError([&] { push("something else", descriptor); }, VantrelError::Code::internalError,
                     "content digest mismatch");

  // The stream hands out the first three bytes of "expected" and then throws, as a broken download
  // would. The counter lives outside both lambdas, so asking for a new stream would not start it
  // again.
  int calls = 0;
  auto failingStream = [&]() -> VantrelOCI::ContentClient::ByteBufferStream {
    return [&]() -> std::optional<VantrelOCI::ContentClient::ByteBuffer> {
      if (++calls == 1) return bytesOf("exp");
      throw std::runtime_error("source went away");
    };
  };
  // The source's own exception must reach the caller after the session has been cleaned up.
  EXPECT_THROW(client.push("", "", descriptor, failingStream, {}), std::runtime_error);

  // A digest that cannot be parsed has to fail as well, even though the bytes themselves are
  // right.
  Descriptor malformed = descriptor;
  malformed.digest = "sha256:short";
  EXPECT_THROW(push("expected", malformed), VantrelError);

  // Checked once after all three failures: any one of them leaving a blob or a session would show
  // here.
  EXPECT_TRUE(namesIn(blobs()).empty());
  EXPECT_TRUE(namesIn(ingestArea()).empty());
}

TEST_F(LayoutClientTest, FetchesReadStoredBlobs) {
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  const Descriptor descriptor = descriptorOf(manifest, std::string(VantrelOCI::MediaTypes::index));
  push(manifest, descriptor);
  // The same blob is read in two ways: fetchData gives the stored bytes unchanged, and fetch
  // decodes them into the requested type.
  EXPECT_EQ(client.fetchData("", descriptor), bytesOf(manifest));
  EXPECT_EQ(client.fetch<VantrelOCI::Index>("", descriptor).schemaVersion, 2);

  std::vector<VantrelExtras::ProgressEvent> events;
  // The handler receives events in batches, so they are gathered into one list before comparing.
  auto downloaded = client.fetchBlob("", descriptor, dir / "copy", [&](const auto& batch) {
    events.insert(events.end(), batch.begin(), batch.end());
  });
  EXPECT_EQ(downloaded.size, descriptor.size);
  EXPECT_EQ(downloaded.digest, VantrelOCI::SHA256::hash(manifest));
  EXPECT_EQ(testsupport::readFile(dir / "copy"), manifest);
  // A local copy reports its full size as one event. Progress totals would be wrong if the size
  // were added twice.
  EXPECT_EQ(events, std::vector<VantrelExtras::ProgressEvent>{
                        VantrelExtras::ProgressEvent::addSize(descriptor.size)});

  // An existing destination is refused and left as it was.
  testsupport::writeFile(dir / "existing", "keep");
  // The blob itself is present and valid here, so the refusal comes from the destination alone.
  expectVantrelError([&] { client.fetchBlob("", descriptor, dir / "existing", {}); },
                     VantrelError::Code::internalError,
                     "failed to create temporary file at " + (dir / "existing").string());
  EXPECT_EQ(testsupport::readFile(dir / "existing"), "keep");
}

TEST_F(LayoutClientTest, MissingContentIsNamedByItsDigest) {
  const Descriptor descriptor = descriptorOf("absent", "application/octet-stream");
  // Both ways of fetching must report a missing blob with the client's own error type, which
  // carries the digest so that a caller can tell which content to look for. Any other exception
  // would escape the handler and fail the test.
  for (const std::function<void()>& fetch : std::vector<std::function<void()>>{
           [&] { client.fetchData("", descriptor); },
           [&] { client.fetchBlob("", descriptor, dir / "out", {}); },
       }) {
    try {
      fetch();
      ADD_FAILURE() << "fetch succeeded";
    } catch (const LocalOCILayoutClient::Error& error) {
      EXPECT_EQ(error.value(), LocalOCILayoutClient::Error::Case::missingContent);
      EXPECT_EQ(error.digest(), descriptor.digest);
    }
  }
}

TEST_F(LayoutClientTest, LargeBlobsStreamButAreNoDocuments) {
  // One byte above 4194304. fetchData, which returns the content in memory, must refuse it, while
  // fetchBlob copies it to a file and has no such bound.
  const std::string layer(4194305, 'l');
  const Descriptor descriptor = descriptorOf(layer, "application/vnd.oci.image.layer.v1.tar");
  push(layer, descriptor);
  EXPECT_THROW(client.fetchData("", descriptor), VantrelError);
  EXPECT_EQ(client.fetchBlob("", descriptor, dir / "layer", {}).size, 4194305);
}

// Blobs of a layout made elsewhere never passed our checks: a document whose
// bytes are not what its descriptor names is refused.
TEST_F(LayoutClientTest, DocumentsAreCheckedAgainstTheirDescriptor) {
  const std::string config = R"({"architecture":"amd64"})";
  Descriptor descriptor = descriptorOf(config, std::string(VantrelOCI::MediaTypes::imageConfig));
  // The file is written straight into the blob directory, past the checks of push. "arm64" is as
  // long as "amd64", so the size still agrees and only hashing the bytes can reveal the
  // difference.
  testsupport::writeFile(blobs() / hexOf(config), R"({"architecture":"arm64"})");
  const std::string message = "content of " + descriptor.digest + " does not match its descriptor";
  expectVantrelError([&] { client.fetchData("", descriptor); }, VantrelError::Code::invalidArgument, message);

  testsupport::writeFile(blobs() / hexOf(config), config);
  // Now the bytes and digest are right, but the descriptor claims 25 bytes for a document of 24.
  // Size and digest must both be checked, and the typed fetch must refuse with the same message as
  // fetchData.
  descriptor.size += 1;
  expectVantrelError([&] { client.fetch<JSONCoding::Json>("", descriptor); },
                     VantrelError::Code::invalidArgument, message);
}

}  // namespace
