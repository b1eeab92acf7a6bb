// Helpers of the image-store tests: images written blob by blob into a
// directory (a store's ingest session or a layout), layouts for the layout
// client, content clients that watch what is asked of them, and the peers
// (registry, skopeo, umoci) the round trips use.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/LocalOCILayoutClient.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Manifest.h"

namespace imagetest {

namespace fs = std::filesystem;
using VantrelOCI::Descriptor;
using VantrelOCI::Platform;

inline const Platform linuxAmd64{"amd64", "linux"};
inline const Platform linuxArm64{"arm64", "linux"};

// Writes blobs into one directory under their digests.
class ImageBuilder {
 public:
  explicit ImageBuilder(fs::path directory);

  Descriptor blob(const std::string& bytes, std::string mediaType);
  Descriptor layer(const std::string& bytes);
  Descriptor config(const Platform& platform);
  // The manifest of the config and layers; its descriptor carries `platform` when given.
  Descriptor manifest(const Descriptor& config, const std::vector<Descriptor>& layers,
                      const std::optional<Platform>& platform = std::nullopt);
  Descriptor index(const std::vector<Descriptor>& manifests);
  // A one-layer image for each platform, gathered in an index.
  Descriptor multiPlatformImage(const std::vector<Platform>& platforms,
                                const std::string& layerPrefix = "layer");

 private:
  fs::path directory_;
};

// Builds blobs in an ingest session of the store and records the image.
Vantrel::Image recordImage(Vantrel::ImageStore& store, const std::string& reference,
                           const std::function<Descriptor(ImageBuilder&)>& build);

// A layout directory whose blobs `build` writes and whose index lists the
// returned descriptors, each named by its pair's first element (no name: no annotation).
void makeLayout(
    const fs::path& layout,
    const std::function<std::vector<std::pair<std::optional<std::string>, Descriptor>>(ImageBuilder&)>&
        build);

// The 64-hex names of the blob files of a store or layout directory.
std::set<std::string> blobNames(const fs::path& blobsDirectory);
std::string hexOf(const std::string& digest);

// Runs the body and checks that it fails with a VantrelError of that code and message.
void expectVantrelError(const std::function<void()>& body, VantrelError::Code code,
                        const std::string& message);

// A layout client that counts its calls and how many fetches overlap.
class WatchingClient : public VantrelOCI::ContentClient {
 public:
  explicit WatchingClient(fs::path layout) : layout_(std::move(layout)) {}

  Downloaded fetchBlob(const std::string& name, const Descriptor& descriptor, const fs::path& into,
                       const VantrelExtras::ProgressHandler& progress) override;
  std::vector<std::uint8_t> fetchData(const std::string& name, const Descriptor& descriptor) override;
  void push(const std::string& name, const std::string& ref, const Descriptor& descriptor,
            const StreamGenerator& streamGenerator, const VantrelExtras::ProgressHandler& progress) override;

  // From now on each transfer, once started, waits until this many run at
  // once (or a few seconds have passed: a last smaller batch), so that the
  // most that ran at once does not depend on how fast threads get going.
  void waitForOverlapOf(int transfers) { overlapWanted_ = transfers; }
  // Digests in the order their transfer started, and the most that ran at once.
  std::vector<std::string> started() const;
  int mostAtOnce() const { return mostAtOnce_; }
  int blobFetches() const { return blobFetches_; }
  int dataFetches() const { return dataFetches_; }
  // Pushes of these digests fail with this error.
  std::map<std::string, VantrelError> pushFailures;

 private:
  void begin(const std::string& digest);
  void end();

  VantrelOCI::LocalOCILayoutClient layout_;
  mutable std::mutex mutex_;
  std::condition_variable runningChanged_;
  std::vector<std::string> started_;
  int running_ = 0;
  std::atomic<int> overlapWanted_ = 0;
  std::atomic<int> mostAtOnce_ = 0;
  std::atomic<int> blobFetches_ = 0;
  std::atomic<int> dataFetches_ = 0;
};

// A plain-http registry, and skopeo pointed at it.
class RegistryPeer {
 public:
  static testsupport::RegistryFixture::Options options();
  RegistryPeer() : registry(options()) {}

  std::string reference(const std::string& repositoryAndTag) const {
    return registry.hostAndPort() + "/" + repositoryAndTag;
  }
  std::string docker(const std::string& repositoryAndTag) const {
    return "docker://" + reference(repositoryAndTag);
  }
  // skopeo copy --all from an OCI layout image into the registry.
  void seed(const fs::path& layout, const std::string& layoutTag, const std::string& repositoryAndTag) const;

  testsupport::RegistryFixture registry;
};

}  // namespace imagetest

#define REQUIRE_REGISTRY_PEERS()                                  \
  do {                                                            \
    NARVO_REQUIRE_PROGRAM("skopeo");                              \
    NARVO_REQUIRE_REGISTRY(::imagetest::RegistryPeer::options()); \
  } while (0)
