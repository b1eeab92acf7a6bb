// Layouts exchanged with outside tools: one umoci made is imported through
// the layout client, exported again, and read back by skopeo.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using VantrelOCI::Descriptor;
using VantrelOCI::LocalOCILayoutClient;
namespace fs = std::filesystem;
using testsupport::runExpectingSuccess;

// A umoci image with one layer holding one file.
void makeUmociImage(const testsupport::TemporaryDirectory& dir, const std::string& layout) {
  const std::string image = layout + ":latest";
  const std::string bundle = (dir / "bundle").string();
  // The commands build on each other: init makes the layout, new adds an empty image to it, and
  // unpack gives a bundle whose root file system can be changed. The rootless option lets this run
  // as an ordinary user.
  runExpectingSuccess({"umoci", "init", "--layout", layout});
  runExpectingSuccess({"umoci", "new", "--image", image});
  runExpectingSuccess({"umoci", "unpack", "--rootless", "--image", image, bundle});
  testsupport::writeFile(dir / "bundle" / "rootfs" / "hello", "hello from a layer\n");
  // Repacking turns the difference between the bundle and the image into a layer, so the one added
  // file gives the single layer the test counts on.
  runExpectingSuccess({"umoci", "repack", "--image", image, bundle});
}

TEST(LayoutInterop, ImportsAUmociLayoutAndExportsOneSkopeoReads) {
  NARVO_REQUIRE_PROGRAM("umoci");
  NARVO_REQUIRE_PROGRAM("skopeo");
  testsupport::TemporaryDirectory dir;
  const std::string source = (dir / "umoci").string();
  makeUmociImage(dir, source);

  // Import: the index names the image, every blob arrives with its digest.
  auto index = LocalOCILayoutClient::loadIndexFromOCILayout(source);
  ASSERT_EQ(index.manifests.size(), 1u);
  const Descriptor manifestDescriptor = index.manifests[0];
  // The name comes from umoci's tag, which the layout client has to find among the manifest
  // descriptor's annotations.
  EXPECT_EQ(LocalOCILayoutClient::getImageReferencefromDescriptor(manifestDescriptor), "latest");
  LocalOCILayoutClient importer(source);
  // The raw bytes are kept beside the decoded manifest. Encoding the manifest again could change
  // its bytes, and the export would then no longer match the digest in the descriptor.
  const auto manifestBytes = importer.fetchData("", manifestDescriptor);
  const auto manifest = importer.fetch<VantrelOCI::Manifest>("", manifestDescriptor);
  ASSERT_EQ(manifest.layers.size(), 1u);
  const auto configBytes = importer.fetchData("", manifest.config);
  std::vector<fs::path> layerFiles;
  for (const auto& layer : manifest.layers) {
    // The list's size before the new entry gives the number, so the first layer is written to
    // "layer0".
    layerFiles.push_back(dir / ("layer" + std::to_string(layerFiles.size())));
    auto downloaded = importer.fetchBlob("", layer, layerFiles.back(), {});
    EXPECT_EQ(VantrelOCI::ParsedDigest(downloaded.digest).description(), layer.digest);
    EXPECT_EQ(downloaded.size, layer.size);
  }

  // Export into a fresh layout through the same operations a registry offers.
  const fs::path target = dir / "export";
  LocalOCILayoutClient exporter(target);
  // Config and layers go in before the manifest that refers to them, the order a registry expects.
  exporter.push("", "", manifest.config, VantrelOCI::streamOfBytes(configBytes), {});
  for (std::size_t i = 0; i < manifest.layers.size(); ++i)
    exporter.push("", "", manifest.layers[i], VantrelOCI::streamOfFile(layerFiles[i]), {});
  exporter.push("", "", manifestDescriptor, VantrelOCI::streamOfBytes(manifestBytes), {});
  Descriptor named = manifestDescriptor;
  // The annotations from the import are dropped first, so that the exported entry carries only the
  // new name "v1", which skopeo looks up after the last colon.
  named.annotations.reset();
  LocalOCILayoutClient::setImageReferenceAnnotation(named, "v1");
  LocalOCILayoutClient::createOCILayoutStructure(target, {named});

  const std::string raw =
      runExpectingSuccess({"skopeo", "inspect", "--raw", "oci:" + target.string() + ":v1"});
  // Byte equality matters more than equal fields, since the image's identity is the digest of
  // these bytes.
  EXPECT_EQ(raw, std::string(manifestBytes.begin(), manifestBytes.end()));
  // Inspecting with the raw option shows just the manifest. A full copy makes skopeo read the
  // config and layers too, so it would fail on a blob that is absent or damaged.
  runExpectingSuccess(
      {"skopeo", "copy", "oci:" + target.string() + ":v1", "oci:" + (dir / "copy").string() + ":v1"});
  const std::string copied =
      runExpectingSuccess({"skopeo", "inspect", "--raw", "oci:" + (dir / "copy").string() + ":v1"});
  EXPECT_EQ(copied, raw);
  // The digest's hex part is the file name in the copied layout, so each layer must be found there
  // under its original digest.
  for (const auto& layer : manifest.layers)
    EXPECT_TRUE(
        fs::exists(dir / "copy" / "blobs" / "sha256" / VantrelOCI::validatedDigestEncoding(layer.digest)));
}

}  // namespace
