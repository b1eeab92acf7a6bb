// The init image (a root filesystem archive stored as an image and written
// out as a read-only block file) and kernel images.
#include <gtest/gtest.h>

#include "ImageJudge.h"
#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "LayerArchive.h"
#include "Vantrel/Image/InitImage.h"
#include "Vantrel/Image/KernelImage.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

using namespace imagetest;
using ext4test::LayerEntry;
using Vantrel::InitImage;
using Vantrel::Kernel;
using Vantrel::KernelImage;
using Vantrel::SystemPlatform;

// Builds init images and kernel images from local files and reads them back through the image
// store. In both cases create() puts the blobs into the content store and records an image whose
// index leads to manifests by platform. The init image is then written out as a block file that
// ext4 tools examine, while a kernel image is asked for the kernel of one platform. No registry
// takes part.
class LocalImages : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory directory;
  Vantrel::ImageStore store{directory / "store"};
};

TEST_F(LocalImages, TheInitImageIsOneGzipLayer) {
  const fs::path rootfs = directory / "rootfs.tar.gz";
  ext4test::writeLayer(rootfs,
                       {LayerEntry::directory("sbin"), LayerEntry::file("sbin/init", "#!/bin/sh\n", 0755)},
                       VantrelArchive::Filter::gzip);
  const auto platform = SystemPlatform::current().ociPlatform();
  const InitImage first = InitImage::create("init:1", rootfs, platform, {}, store, *store.contentStore());
  // Building the same archive again under the same name must give an equal descriptor, so nothing
  // that varies between runs, such as the current time, may get into the blobs.
  const InitImage again = InitImage::create("init:1", rootfs, platform, {}, store, *store.contentStore());
  EXPECT_EQ(again.image().descriptor(), first.image().descriptor());
  EXPECT_EQ(first.name(), "init:1");

  const auto index = first.image().index();
  ASSERT_EQ(index.manifests.size(), 1u);
  EXPECT_EQ(index.manifests[0].platform, platform);
  // The platform belongs to the index entry; neither the image's own descriptor nor the layer's
  // repeats it.
  EXPECT_FALSE(first.image().descriptor().platform);
  const auto manifest = first.image().manifest(platform);
  EXPECT_EQ(manifest.layers.at(0).mediaType, VantrelOCI::MediaTypes::imageLayerGzip);
  EXPECT_FALSE(manifest.layers[0].platform);
  const auto config = first.image().config(platform);
  EXPECT_EQ(config.config->labels, (std::map<std::string, std::string>{}));
  // The diff ID is the digest of the uncompressed archive, as gzip -dc gives it.
  const std::string plain =
      testsupport::runExpectingSuccess({"sh", "-c", "gzip -dc \"$0\" | sha256sum", rootfs.string()});
  EXPECT_EQ(config.rootfs.diffIDs, std::vector<std::string>{"sha256:" + plain.substr(0, 64)});
  // The layer digest covers the compressed bytes and the diff ID the uncompressed ones, so equal
  // values would mean one was used for the other.
  EXPECT_NE(config.rootfs.diffIDs[0], manifest.layers[0].digest);

  const fs::path block = directory / "init.ext4";
  const Vantrel::Mount mount = first.initBlock(block, SystemPlatform::current());
  EXPECT_EQ(mount.options, std::vector<std::string>{"ro"});
  EXPECT_TRUE(mount.isBlock());
  // The file is 512 MiB, 536870912 bytes, although the archive holds a single tiny script: the
  // size does not follow the content.
  EXPECT_EQ(fs::file_size(block), 512ULL << 20);
  ext4test::expectCleanImage(block);
  // debugfs reads the file from inside the image without mounting it, so no mount privileges are
  // needed.
  EXPECT_EQ(testsupport::runExpectingSuccess({"debugfs", "-R", "cat /sbin/init", block.string()}),
            "#!/bin/sh\n");
  // An existing file is never overwritten; a caller who wants a new block file has to remove the
  // old one or choose another path.
  expectVantrelError([&] { first.initBlock(block, SystemPlatform::current()); }, VantrelError::Code::exists,
                     "block device already exists at " + block.string());

  // Found in the store without any registry.
  EXPECT_EQ(store.getInitImage("init:1").image().digest(), first.image().digest());
}

TEST_F(LocalImages, KernelsByPlatform) {
  testsupport::writeFile(directory / "arm", "arm kernel");
  testsupport::writeFile(directory / "amd", "amd kernel");
  testsupport::writeFile(directory / "amd2", "second amd kernel");
  // Two of the three kernels share a platform, which shows below that duplicates are kept as
  // separate index entries and that a lookup picks between them by order.
  const std::vector<Kernel> kernels{
      Kernel(directory / "arm", SystemPlatform::linuxArm, Kernel::CommandLine({}, {})),
      Kernel(directory / "amd", SystemPlatform::linuxAmd, Kernel::CommandLine({}, {})),
      Kernel(directory / "amd2", SystemPlatform::linuxAmd, Kernel::CommandLine({}, {}))};
  const KernelImage image =
      KernelImage::create("kernels:1", kernels, {{"k", "v"}}, store, *store.contentStore());
  const auto index = image.image().index();
  ASSERT_EQ(index.manifests.size(), 3u);
  EXPECT_EQ(index.manifests[0].platform, SystemPlatform::linuxArm.ociPlatform());
  for (const auto platform : {SystemPlatform::linuxArm, SystemPlatform::linuxAmd}) {
    const Kernel kernel = image.kernel(platform);
    EXPECT_EQ(kernel.platform, platform);
    // The returned path leads to the blob in the content store and not to the file the kernel was
    // created from, so the blob must stay in the store while the kernel is in use.
    EXPECT_EQ(kernel.path.parent_path(), directory / "store" / "content" / "blobs" / "sha256");
    // The kernels went in with empty command line parts; the one read back carries these three
    // arguments.
    EXPECT_EQ(kernel.kernelArgs(), (std::vector<std::string>{"console=hvc0", "tsc=reliable", "panic=0"}));
  }
  // The first entry of a platform wins.
  EXPECT_EQ(testsupport::readFile(image.kernel(SystemPlatform::linuxAmd).path), "amd kernel");
  const auto manifest = image.image().manifest(SystemPlatform::linuxArm.ociPlatform());
  // Unlike the init image, a kernel image does state the platform on its layer as well as on the
  // index entry, but not on the config.
  EXPECT_EQ(manifest.layers.at(0).platform, SystemPlatform::linuxArm.ociPlatform());
  EXPECT_FALSE(manifest.config.platform);

  // An empty list of kernels is accepted at creation, and the error comes only when a kernel is
  // looked up.
  const KernelImage none = KernelImage::create("none:1", {}, {}, store, *store.contentStore());
  expectVantrelError([&] { none.kernel(SystemPlatform::linuxAmd); }, VantrelError::Code::unsupported,
                     "platform linux/amd64");

  // A kernel image whose first layer is a tar layer has no kernel.
  const auto tarFirst = recordImage(store, "tar:1", [](ImageBuilder& b) {
    // The second layer does have the kernel media type. The lookup must still fail, because only
    // the first layer counts.
    Descriptor kernelLayer = b.blob("kernel", std::string(KernelImage::mediaType));
    return b.index({b.manifest(b.config(linuxAmd64), {b.layer("tar"), kernelLayer}, linuxAmd64)});
  });
  expectVantrelError(
      [&] { KernelImage(tarFirst).kernel(SystemPlatform::linuxAmd); }, VantrelError::Code::notFound,
      "kernel descriptor for SystemPlatform(os: Vantrel.SystemPlatform.OS.linux, architecture: "
      "Vantrel.SystemPlatform.Architecture.amd64) not found");
}

}  // namespace
