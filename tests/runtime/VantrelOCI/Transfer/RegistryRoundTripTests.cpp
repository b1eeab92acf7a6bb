// Against the distribution registry itself (plain http on 127.0.0.1): an
// image umoci built is pushed with our client and read back by skopeo, then
// fetched back and checked with sha256sum, pulled into a layout that skopeo
// copies, and given referrers through the tag schema.
#include <gtest/gtest.h>

#include <sstream>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "TransferTesting.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace transfertests;
using testsupport::RegistryFixture;
using VantrelOCI::Descriptor;
using VantrelOCI::LocalOCILayoutClient;
namespace fs = std::filesystem;
using testsupport::runExpectingSuccess;

// Used both to check that such a registry can run and to start it, so the two always agree on the
// options.
RegistryFixture::Options plainRegistry() {
  RegistryFixture::Options options;
  options.tls = false;
  return options;
}

// A umoci image of two layers.
Descriptor makeUmociImage(const testsupport::TemporaryDirectory& dir, const fs::path& layout) {
  const std::string image = layout.string() + ":latest";
  const std::string bundle = (dir / "bundle").string();
  // The new image starts without layers. Each turn of the loop unpacks it, adds one file and
  // repacks, which stores the difference as one more layer.
  runExpectingSuccess({"umoci", "init", "--layout", layout.string()});
  runExpectingSuccess({"umoci", "new", "--image", image});
  for (const std::string name : {"first", "second"}) {
    runExpectingSuccess({"umoci", "unpack", "--rootless", "--image", image, bundle});
    testsupport::writeFile(dir / "bundle" / "rootfs" / name, "the " + name + " layer\n");
    runExpectingSuccess({"umoci", "repack", "--image", image, bundle});
    // The next turn unpacks afresh, so its difference is taken against an image that already holds
    // the first layer and contains only the new file.
    fs::remove_all(dir / "bundle");
  }
  return LocalOCILayoutClient::loadIndexFromOCILayout(layout).manifests.at(0);
}

// Hashes with an outside program, so a mistake in the client's own hashing cannot confirm itself.
// The output is the hex digest, then a space and the file name, so the text before the first space
// is kept.
std::string sha256sumOf(const fs::path& file) {
  const std::string output = runExpectingSuccess({"sha256sum", file.string()});
  return "sha256:" + output.substr(0, output.find(' '));
}

class RegistryRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("umoci");
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(plainRegistry());
    // Every test gets its own fixture object and with it a new registry, so nothing pushed by one
    // test is seen by another.
    registry.emplace(plainRegistry());
    client = std::make_unique<VantrelOCI::RegistryClient>(registry->host(), "http", registry->port(), nullptr,
                                                          std::nullopt, std::nullopt, 4194304);
  }

  std::string docker(const std::string& repositoryAndTag) const {
    return "docker://" + registry->hostAndPort() + "/" + repositoryAndTag;
  }

  // Members are destroyed in reverse order: the client goes first, then the registry it talks to,
  // and the directory last.
  testsupport::TemporaryDirectory dir;
  std::optional<RegistryFixture> registry;
  std::unique_ptr<VantrelOCI::RegistryClient> client;
};

TEST_F(RegistryRoundTrip, PushFetchAndCopyAnImage) {
  const fs::path source = dir / "umoci";
  const Descriptor manifestDescriptor = makeUmociImage(dir, source);
  LocalOCILayoutClient layout(source);
  // The manifest is read twice, as raw bytes to push and as a parsed value to find its blobs.
  // Encoding the parsed value again could change the bytes and so the digest.
  const auto manifestBytes = layout.fetchData("", manifestDescriptor);
  const auto manifest = layout.fetch<VantrelOCI::Manifest>("", manifestDescriptor);
  ASSERT_EQ(manifest.layers.size(), 2u);

  // Push: configuration, layers, the manifest under a tag, and an index.
  auto blobFile = [&](const Descriptor& d) {
    // A layout stores a blob under the hex part of its digest, so "sha256:ab..." is found at
    // blobs/sha256/ab...
    return source / "blobs" / "sha256" / VantrelOCI::validatedDigestEncoding(d.digest);
  };
  // The order matters: the registry refuses a manifest that names blobs it does not have, and
  // likewise an index whose manifests are absent.
  client->push("narvo/app", "", manifest.config, VantrelOCI::streamOfFile(blobFile(manifest.config)), {});
  for (const auto& layer : manifest.layers)
    client->push("narvo/app", "", layer, VantrelOCI::streamOfFile(blobFile(layer), 4096), {});
  client->push("narvo/app", "v1", manifestDescriptor, VantrelOCI::streamOfBytes(manifestBytes), {});
  VantrelOCI::Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(VantrelOCI::MediaTypes::index);
  Descriptor entry = manifestDescriptor;
  // In a layout's index the annotations carry the local tag name, which has no place in an index
  // pushed to a registry.
  entry.annotations.reset();
  index.manifests = {entry};
  // The descriptor is computed over this very string and the same string is pushed, so digest and
  // size match what the registry receives.
  const std::string indexJSON = JSONCoding::encode(index, JSONCoding::WriteStyle::contentAddressed());
  const Descriptor indexDescriptor = descriptorOf(indexJSON, std::string(VantrelOCI::MediaTypes::index));
  client->push("narvo/app", "multi", indexDescriptor, VantrelOCI::streamOfBytes(bytesOf(indexJSON)), {});
  // Pushing the same blob again is reported as already there.
  expectVantrelError(
      [&] {
        client->push("narvo/app", "", manifest.config, VantrelOCI::streamOfFile(blobFile(manifest.config)),
                     {});
      },
      VantrelError::Code::exists, "content already exists " + manifest.config.digest);

  // Another tool sees the same documents, so the same digests.
  EXPECT_EQ(runExpectingSuccess({"skopeo", "inspect", "--raw", "--tls-verify=false", docker("narvo/app:v1")}),
            std::string(manifestBytes.begin(), manifestBytes.end()));
  // With --raw skopeo prints the document as stored, so this compares byte for byte.
  EXPECT_EQ(
      runExpectingSuccess({"skopeo", "inspect", "--raw", "--tls-verify=false", docker("narvo/app:multi")}),
      indexJSON);

  // Fetch back: the tag resolves to the manifest, the blobs hash to their digests.
  const Descriptor resolved = client->resolve("narvo/app", "v1");
  // Digest, size and type are compared one by one, as the layout's descriptor may also carry
  // annotations that a tag lookup does not return.
  EXPECT_EQ(resolved.digest, manifestDescriptor.digest);
  EXPECT_EQ(resolved.size, manifestDescriptor.size);
  EXPECT_EQ(resolved.mediaType, manifestDescriptor.mediaType);
  EXPECT_EQ(client->fetch<VantrelOCI::Index>("narvo/app", client->resolve("narvo/app", "multi"))
                .manifests.at(0)
                .digest,
            manifestDescriptor.digest);
  const auto fetched = client->fetch<VantrelOCI::Manifest>("narvo/app", resolved);
  for (std::size_t i = 0; i < fetched.layers.size(); ++i) {
    const fs::path file = dir / ("layer" + std::to_string(i));
    auto downloaded = client->fetchBlob("narvo/app", fetched.layers[i], file, {});
    // The file on disk is hashed independently; the line after it checks the digest that the
    // download itself reported.
    EXPECT_EQ(sha256sumOf(file), fetched.layers[i].digest);
    // Going through ParsedDigest brings the reported digest into the "sha256:..." form before the
    // comparison.
    EXPECT_EQ(VantrelOCI::ParsedDigest(downloaded.digest).description(), fetched.layers[i].digest);
  }

  // Pull into a layout through the content-client operations; skopeo copies it.
  const fs::path pulled = dir / "pulled";
  LocalOCILayoutClient target(pulled);
  // Passes each blob through one temporary file. The push into the layout has to finish before the
  // file is removed, and the removal clears the path for the next blob.
  auto copy = [&](const Descriptor& d) {
    const fs::path file = dir / "download";
    client->fetchBlob("narvo/app", d, file, {});
    target.push("", "", d, VantrelOCI::streamOfFile(file), {});
    fs::remove(file);
  };
  copy(fetched.config);
  for (const auto& layer : fetched.layers) copy(layer);
  // The manifest is small enough to go through memory, and it is added once everything it names is
  // in the layout.
  target.push("", "", resolved, VantrelOCI::streamOfBytes(client->fetchData("narvo/app", resolved)), {});
  // The tag is set on a copy, so the resolved descriptor stays as the registry gave it.
  Descriptor named = resolved;
  LocalOCILayoutClient::setImageReferenceAnnotation(named, "v1");
  // Writes the index that makes the image findable. The annotation set above is what lets skopeo
  // resolve the ":v1" in the oci: path below.
  LocalOCILayoutClient::createOCILayoutStructure(pulled, {named});
  // Only the destination needs the TLS option, the source being a directory.
  runExpectingSuccess({"skopeo", "copy", "--dest-tls-verify=false", "oci:" + pulled.string() + ":v1",
                       docker("narvo/copy:v1")});
  // After the pull and the second upload the manifest still has the bytes umoci wrote, so no step
  // encoded it anew.
  EXPECT_EQ(
      runExpectingSuccess({"skopeo", "inspect", "--raw", "--tls-verify=false", docker("narvo/copy:v1")}),
      std::string(manifestBytes.begin(), manifestBytes.end()));
}

// This registry has no referrers endpoint: the tag schema answers.
TEST_F(RegistryRoundTrip, ReferrersThroughTheTagSchema) {
  const std::string config = "{}";
  // Both manifests below use this blob as their configuration, so it has to be in the registry
  // before them.
  const Descriptor emptyConfig = descriptorOf(config, std::string(VantrelOCI::MediaTypes::emptyJSON));
  client->push("narvo/app", "", emptyConfig, VantrelOCI::streamOfBytes(bytesOf(config)), {});

  VantrelOCI::Manifest subjectManifest;
  subjectManifest.schemaVersion = 2;
  subjectManifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
  subjectManifest.config = emptyConfig;
  const std::string subjectJSON =
      JSONCoding::encode(subjectManifest, JSONCoding::WriteStyle::contentAddressed());
  const Descriptor subject = descriptorOf(subjectJSON, std::string(VantrelOCI::MediaTypes::imageManifest));
  client->push("narvo/app", "base", subject, VantrelOCI::streamOfBytes(bytesOf(subjectJSON)), {});

  // Starts as a copy of the subject's manifest; the artifact type and the link to the subject give
  // it different bytes and so a digest of its own.
  VantrelOCI::Manifest signature = subjectManifest;
  signature.artifactType = "application/vnd.narvo.signature";
  signature.subject = subject;
  const std::string signatureJSON = JSONCoding::encode(signature, JSONCoding::WriteStyle::contentAddressed());
  Descriptor signatureDescriptor =
      descriptorOf(signatureJSON, std::string(VantrelOCI::MediaTypes::imageManifest));
  // With an empty reference the manifest is stored under its digest alone, without a tag.
  client->push("narvo/app", "", signatureDescriptor, VantrelOCI::streamOfBytes(bytesOf(signatureJSON)), {});
  // Set on the index entry because the client filters by the entries and does not open the
  // manifests they point to.
  signatureDescriptor.artifactType = signature.artifactType;

  VantrelOCI::Index referrers;
  referrers.schemaVersion = 2;
  referrers.mediaType = std::string(VantrelOCI::MediaTypes::index);
  referrers.manifests = {signatureDescriptor};
  const std::string referrersJSON = JSONCoding::encode(referrers, JSONCoding::WriteStyle::contentAddressed());
  // The test writes the index itself under the name the client looks for: the subject
  // "sha256:ab..." becomes the tag "sha256-ab...".
  const std::string tag = "sha256-" + VantrelOCI::validatedDigestEncoding(subject.digest);
  client->push("narvo/app", tag, descriptorOf(referrersJSON, std::string(VantrelOCI::MediaTypes::index)),
               VantrelOCI::streamOfBytes(bytesOf(referrersJSON)), {});

  EXPECT_EQ(client->referrers("narvo/app", subject.digest, std::nullopt).manifests,
            std::vector<Descriptor>{signatureDescriptor});
  EXPECT_EQ(client->referrers("narvo/app", subject.digest, std::string("application/vnd.narvo.signature"))
                .manifests,
            std::vector<Descriptor>{signatureDescriptor});
  EXPECT_TRUE(
      client->referrers("narvo/app", subject.digest, std::string("application/other")).manifests.empty());
  // No index was stored for this digest, which gives an empty list and no error.
  EXPECT_TRUE(client->referrers("narvo/app", emptyConfig.digest, std::nullopt).manifests.empty());
}

}  // namespace
