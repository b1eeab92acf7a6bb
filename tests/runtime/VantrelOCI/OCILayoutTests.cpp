// Documents written by an outside tool (umoci) are read with our records,
// checked against the blobs' digests, and written back.
#include <gtest/gtest.h>

#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using testsupport::runCommand;

void run(const std::vector<std::string>& argv) {
  auto result = runCommand(argv);
  ASSERT_EQ(result.exitStatus, 0) << argv[0] << " " << argv[1] << ": " << result.standardError;
}

// The blob a descriptor names, after checking its size and SHA-256.
std::string readBlob(const std::filesystem::path& layout, const VantrelOCI::Descriptor& descriptor) {
  auto digest = VantrelOCI::ParsedDigest::parsing(descriptor.digest);
  std::string content = testsupport::readFile(digest.path(layout / "blobs" / "sha256"));
  EXPECT_EQ(static_cast<std::int64_t>(content.size()), descriptor.size) << descriptor.digest;
  EXPECT_EQ(VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(content)), digest);
  return content;
}

TEST(OCILayout, DocumentsMadeByUmociRoundTrip) {
  NARVO_REQUIRE_PROGRAM("umoci");
  testsupport::TemporaryDirectory temporary;
  const std::string layout = (temporary / "layout").string();
  const std::string bundle = (temporary / "bundle").string();
  const std::string image = layout + ":latest";
  run({"umoci", "init", "--layout", layout});
  run({"umoci", "new", "--image", image});
  run({"umoci", "unpack", "--rootless", "--image", image, bundle});
  testsupport::writeFile(temporary / "bundle" / "rootfs" / "hello", "hello\n");
  run({"umoci", "repack", "--image", image, bundle});
  run({"umoci",
       "config",
       "--image",
       image,
       "--config.env",
       "A=1",
       "--config.cmd",
       "sh",
       "--config.label",
       "x=y",
       "--config.user",
       "1000:1000",
       "--config.workingdir",
       "/w",
       "--config.entrypoint",
       "/init",
       "--config.stopsignal",
       "SIGTERM",
       "--config.exposedports",
       "80/tcp",
       "--config.volume",
       "/data",
       "--author",
       "tester",
       "--history.comment",
       "configured"});

  // index.json: umoci leaves out "mediaType"; our index reads it as the
  // empty text and writes it back, so the comparison is by member.
  std::string indexText = testsupport::readFile(temporary / "layout" / "index.json");
  auto index = JSONCoding::decode<VantrelOCI::Index>(indexText);
  EXPECT_EQ(index.schemaVersion, 2);
  EXPECT_EQ(index.mediaType, "");
  ASSERT_EQ(index.manifests.size(), 1u);
  const auto& entry = index.manifests[0];
  EXPECT_EQ(entry.mediaType, VantrelOCI::MediaTypes::imageManifest);
  EXPECT_EQ(entry.annotations->at(std::string(VantrelOCI::AnnotationKeys::openContainersImageName)),
            "latest");
  auto reencodedIndex = JSONCoding::parse(JSONCoding::encode(index));
  EXPECT_EQ(reencodedIndex["mediaType"], "");
  reencodedIndex.erase("mediaType");
  EXPECT_EQ(reencodedIndex, JSONCoding::parse(indexText));

  // The manifest keeps umoci's key order, so it is written back byte for
  // byte (umoci ends its blobs with a newline, which we do not write).
  std::string manifestText = readBlob(temporary / "layout", entry);
  auto manifest = JSONCoding::decode<VantrelOCI::Manifest>(manifestText);
  EXPECT_EQ(manifest.mediaType, std::nullopt);
  ASSERT_EQ(manifest.layers.size(), 1u);
  EXPECT_EQ(manifest.layers[0].mediaType, VantrelOCI::MediaTypes::imageLayerGzip);
  readBlob(temporary / "layout", manifest.layers[0]);
  EXPECT_EQ(JSONCoding::encode(manifest) + "\n", manifestText);

  // The configuration loses only the run defaults we do not keep
  // (ExposedPorts, Volumes); otherwise the order is the same as umoci's.
  std::string configText = readBlob(temporary / "layout", manifest.config);
  auto config = JSONCoding::decode<VantrelOCI::Image>(configText);
  EXPECT_EQ(config.architecture, "amd64");
  EXPECT_EQ(config.os, "linux");
  EXPECT_EQ(config.author, "tester");
  ASSERT_TRUE(config.config);
  EXPECT_EQ(config.config->env, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(config.config->entrypoint, (std::vector<std::string>{"/init"}));
  EXPECT_EQ(config.config->stopSignal, "SIGTERM");
  EXPECT_EQ(config.rootfs.diffIDs.size(), 1u);
  ASSERT_TRUE(config.history);
  EXPECT_EQ(config.history->back().comment, "configured");
  EXPECT_EQ(config.history->back().emptyLayer, true);

  auto expected = JSONCoding::parse(configText);
  ASSERT_TRUE(expected["config"].contains("ExposedPorts"));
  ASSERT_TRUE(expected["config"].contains("Volumes"));
  expected["config"].erase("ExposedPorts");
  expected["config"].erase("Volumes");
  EXPECT_EQ(JSONCoding::encode(config), JSONCoding::write(expected));
}

}  // namespace
