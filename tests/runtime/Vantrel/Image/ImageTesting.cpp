/*
 * Builds small OCI images and watches how a store moves them. ImageBuilder writes each blob
 * through a ContentWriter and returns its descriptor, which the next level up embeds, so images
 * grow from layers and configs to manifests and then indexes. recordImage does this inside a
 * store's ingest session, makeLayout inside a layout directory. WatchingClient wraps a layout
 * client and brackets each blob fetch and push with begin and end, which share a mutex and a
 * running count.
 */
#include "ImageTesting.h"

#include <chrono>
#include <thread>

#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/MediaTypes.h"

namespace imagetest {

using VantrelOCI::ContentWriter;

namespace {

Descriptor described(std::string mediaType, const ContentWriter::Written& written) {
  Descriptor descriptor;
  descriptor.mediaType = std::move(mediaType);
  // Parsing and printing the writer's digest puts it in the textual form that descriptors carry.
  descriptor.digest = VantrelOCI::ParsedDigest(written.digest).description();
  descriptor.size = written.size;
  return descriptor;
}

}  // namespace

// An existing directory is fine, as in an ingest session; for a new layout the missing parents are
// made too.
ImageBuilder::ImageBuilder(fs::path directory) : directory_(std::move(directory)) {
  fs::create_directories(directory_);
}

Descriptor ImageBuilder::blob(const std::string& bytes, std::string mediaType) {
  // The file is named by its digest, so writing equal bytes twice gives equal digests. Tests rely
  // on this to share a layer between images.
  const auto written = ContentWriter(directory_)
                           .write(std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return described(std::move(mediaType), written);
}

Descriptor ImageBuilder::layer(const std::string& bytes) {
  return blob(bytes, std::string(VantrelOCI::MediaTypes::imageLayer));
}

Descriptor ImageBuilder::config(const Platform& platform) {
  VantrelOCI::Image configuration;
  configuration.architecture = platform.architecture();
  configuration.os = platform.os();
  configuration.variant = platform.variant;
  configuration.rootfs.type = "layers";
  return described(std::string(VantrelOCI::MediaTypes::imageConfig),
                   ContentWriter(directory_).create(configuration));
}

Descriptor ImageBuilder::manifest(const Descriptor& config, const std::vector<Descriptor>& layers,
                                  const std::optional<Platform>& platform) {
  VantrelOCI::Manifest manifest;
  manifest.schemaVersion = 2;
  manifest.mediaType = std::string(VantrelOCI::MediaTypes::imageManifest);
  manifest.config = config;
  manifest.layers = layers;
  Descriptor descriptor = described(std::string(VantrelOCI::MediaTypes::imageManifest),
                                    ContentWriter(directory_).create(manifest));
  // The platform is set after the manifest has been written, so it is not part of the blob or its
  // digest. It shows only in an index that lists this descriptor.
  descriptor.platform = platform;
  return descriptor;
}

Descriptor ImageBuilder::index(const std::vector<Descriptor>& manifests) {
  VantrelOCI::Index index;
  index.schemaVersion = 2;
  index.mediaType = std::string(VantrelOCI::MediaTypes::index);
  // The descriptors are taken as they are, so an entry may itself be an index, which is how nested
  // images are made.
  index.manifests = manifests;
  return described(std::string(VantrelOCI::MediaTypes::index), ContentWriter(directory_).create(index));
}

Descriptor ImageBuilder::multiPlatformImage(const std::vector<Platform>& platforms,
                                            const std::string& layerPrefix) {
  std::vector<Descriptor> manifests;
  for (const auto& platform : platforms) {
    // The platform is part of the layer's text, so platforms with different descriptions get
    // different layer digests.
    const Descriptor layerDescriptor = layer(layerPrefix + " for " + platform.description());
    manifests.push_back(manifest(config(platform), {layerDescriptor}, platform));
  }
  return index(manifests);
}

Vantrel::Image recordImage(Vantrel::ImageStore& store, const std::string& reference,
                           const std::function<Descriptor(ImageBuilder&)>& build) {
  // Filled inside the ingest callback and used after it. The image is recorded only once the
  // session has ended, when its blobs belong to the store.
  std::optional<Descriptor> root;
  store.contentStore()->ingest([&](const fs::path& directory) {
    ImageBuilder builder(directory);
    root = build(builder);
  });
  return store.create({reference, *root});
}

void makeLayout(
    const fs::path& layout,
    const std::function<std::vector<std::pair<std::optional<std::string>, Descriptor>>(ImageBuilder&)>&
        build) {
  ImageBuilder builder(layout / "blobs" / "sha256");
  std::vector<Descriptor> manifests;
  for (auto& [name, descriptor] : build(builder)) {
    // The name goes into the descriptor's annotations, so it must be set before the descriptor is
    // copied into the list.
    if (name) VantrelOCI::LocalOCILayoutClient::setImageReferenceAnnotation(descriptor, *name);
    manifests.push_back(descriptor);
  }
  VantrelOCI::LocalOCILayoutClient::createOCILayoutStructure(layout, manifests);
}

std::set<std::string> blobNames(const fs::path& blobsDirectory) {
  std::set<std::string> names;
  // A missing directory throws here and does not count as empty.
  for (const auto& entry : fs::directory_iterator(blobsDirectory))
    names.insert(entry.path().filename().string());
  return names;
}

std::string hexOf(const std::string& digest) {
  // Drops the algorithm prefix so that a digest can be compared with the file names from
  // blobNames.
  return VantrelOCI::validatedDigestEncoding(digest);
}

void expectVantrelError(const std::function<void()>& body, VantrelError::Code code,
                        const std::string& message) {
  try {
    body();
    // ADD_FAILURE records the failure without throwing, so control does not reach the catch below.
    // Exceptions of other types pass through to the test framework.
    ADD_FAILURE() << "no error; expected " << code.description() << ": " << message;
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, code) << error.description();
    EXPECT_EQ(error.message, message);
  }
}

// Each transfer lasts long enough for transfers started together to overlap.
constexpr auto transferTime = std::chrono::milliseconds(30);

void WatchingClient::begin(const std::string& digest) {
  std::unique_lock guard(mutex_);
  started_.push_back(digest);
  // The count rises before any waiting, under the mutex, so the peak includes transfers that are
  // still held in begin.
  mostAtOnce_ = std::max(mostAtOnce_.load(), ++running_);
  runningChanged_.notify_all();
  if (const int wanted = overlapWanted_; wanted > 0) {
    // The wait releases the mutex, letting further transfers enter and raise the count. With two
    // wanted, the first waits at a count of 1 and the second wakes it by making it 2. A lone last
    // transfer goes on after 5 seconds.
    runningChanged_.wait_for(guard, std::chrono::seconds(5), [&] { return running_ >= wanted; });
    return;
  }
  // Sleeping with the mutex held would keep other transfers from starting in the meantime and hide
  // the overlap.
  guard.unlock();
  std::this_thread::sleep_for(transferTime);
}

void WatchingClient::end() {
  std::lock_guard guard(mutex_);
  // No notification is needed, since waiters in begin look only for a higher count.
  --running_;
}

std::vector<std::string> WatchingClient::started() const {
  std::lock_guard guard(mutex_);
  return started_;
}

WatchingClient::Downloaded WatchingClient::fetchBlob(const std::string& name, const Descriptor& descriptor,
                                                     const fs::path& into,
                                                     const VantrelExtras::ProgressHandler& progress) {
  begin(descriptor.digest);
  ++blobFetches_;
  // The destructor lowers the count even when the layout client throws; otherwise later overlap
  // figures would be too high.
  struct End {
    WatchingClient& client;
    ~End() { client.end(); }
  } end{*this};
  return layout_.fetchBlob(name, descriptor, into, progress);
}

std::vector<std::uint8_t> WatchingClient::fetchData(const std::string& name, const Descriptor& descriptor) {
  // Data fetches skip begin, so they appear neither in started nor in the overlap count.
  ++dataFetches_;
  return layout_.fetchData(name, descriptor);
}

void WatchingClient::push(const std::string& name, const std::string& ref, const Descriptor& descriptor,
                          const StreamGenerator& streamGenerator,
                          const VantrelExtras::ProgressHandler& progress) {
  begin(descriptor.digest);
  struct End {
    WatchingClient& client;
    ~End() { client.end(); }
  } end{*this};
  // The planned failure comes after begin, so a failed push is still listed as started. The map is
  // read without the mutex and must be filled before pushes begin.
  if (const auto failure = pushFailures.find(descriptor.digest); failure != pushFailures.end())
    throw failure->second;
  layout_.push(name, ref, descriptor, streamGenerator, progress);
}

testsupport::RegistryFixture::Options RegistryPeer::options() {
  testsupport::RegistryFixture::Options options;
  // Without TLS the registry speaks plain http, so seed has to turn off skopeo's TLS check for the
  // destination.
  options.tls = false;
  return options;
}

void RegistryPeer::seed(const fs::path& layout, const std::string& layoutTag,
                        const std::string& repositoryAndTag) const {
  // With --all skopeo copies every image of an index, not just the one matching this host.
  testsupport::runExpectingSuccess({"skopeo", "copy", "--all", "--dest-tls-verify=false",
                                    "oci:" + layout.string() + ":" + layoutTag, docker(repositoryAndTag)});
}

}  // namespace imagetest
