// The image client against the images service process, with a registry on
// 127.0.0.1 behind htpasswd credentials that the service takes from its
// environment.
#include <gtest/gtest.h>

#include <mutex>

#include "LiveImagesService.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "TestImages.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace imagesservicetest;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::RequestScheme;
using ContainerPersistence::ContainerSystemConfig;
using TerminalProgress::ProgressUpdateEvent;

// Every event the handler was given, in arrival order.
class RecordedProgress {
 public:
  ClientImage::ProgressHandler handler() {
    return [this](std::vector<ProgressUpdateEvent> events) {
      std::lock_guard lock(mutex_);
      events_.insert(events_.end(), events.begin(), events.end());
    };
  }
  std::int64_t sum(ProgressUpdateEvent::Kind kind) {
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    for (const auto& event : events_)
      if (event.kind() == kind) total += event.value();
    return total;
  }

 private:
  std::mutex mutex_;
  std::vector<ProgressUpdateEvent> events_;
};

// The bytes of every blob of the image: its index, manifests, configurations and layers.
std::int64_t storedBytes(const ClientImage& image) {
  std::int64_t bytes = image.descriptor().size;
  for (const auto& entry : image.index().manifests) {
    const auto manifest = image.manifest(*entry.platform);
    bytes += entry.size + manifest.config.size;
    for (const auto& layer : manifest.layers) bytes += layer.size;
  }
  return bytes;
}

class ImageClientLive : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_TEST_REGISTRY();
    registry.emplace();
    image = writeImage(layout.path(), "v1");
    registry->seed(layout.path(), "v1", "narvo/hello:v1");
    service.emplace(std::map<std::string, std::string>{
        {"CONTAINER_REGISTRY_HOST", registry->registry.hostAndPort()},
        {"CONTAINER_REGISTRY_USER", TestRegistry::username},
        {"CONTAINER_REGISTRY_TOKEN", TestRegistry::password},
        {"SSL_CERT_FILE", registry->registry.certificateFile().string()}});
  }

  ClientImage pull(const std::string& repositoryAndTag, const ClientImage::ProgressHandler& progress = {}) {
    return ClientImage::pull(registry->reference(repositoryAndTag), std::nullopt, RequestScheme::https, config,
                             progress);
  }

  testsupport::TemporaryDirectory layout;
  std::optional<TestRegistry> registry;
  WrittenImage image;
  std::optional<LiveImagesService> service;
  ContainerSystemConfig config;
};

TEST_F(ImageClientLive, PulledImageIsListedAndItsProgressAddsUpToItsBytes) {
  RecordedProgress progress;
  const ClientImage pulled = pull("narvo/hello:v1", progress.handler());
  EXPECT_EQ(pulled.reference(), registry->reference("narvo/hello:v1"));
  EXPECT_EQ(pulled.digest(), registry->digest("narvo/hello:v1"));
  const std::int64_t bytes = storedBytes(pulled);
  EXPECT_EQ(progress.sum(ProgressUpdateEvent::Kind::addTotalSize), bytes);
  EXPECT_EQ(progress.sum(ProgressUpdateEvent::Kind::addSize), bytes);

  const auto listed = ClientImage::list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].reference(), pulled.reference());
}

}  // namespace
