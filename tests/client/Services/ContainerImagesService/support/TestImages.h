// Images written for the images service's tests: OCI layouts of images with
// real tar layers, pushed to a test registry with skopeo or packed into the
// tar archives that image load reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RegistryFixture.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Image.h"
#include "VantrelOCI/Platform.h"

namespace imagesservicetest {

namespace fs = std::filesystem;

// One platform of an image: one layer holding the files (path to content).
struct PlatformImage {
  VantrelOCI::Platform platform = VantrelOCI::Platform::current();
  std::map<std::string, std::string> files{{"hello.txt", "hello from a layer\n"}};
  std::optional<std::string> created = std::nullopt;
  // Extra annotations of the platform's index entry.
  std::map<std::string, std::string> annotations = {};
  // The configuration's "config" section (command, environment, stop signal).
  std::optional<VantrelOCI::ImageConfig> config = std::nullopt;
};

struct WrittenImage {
  // The image's index, as the layout's index.json lists it.
  VantrelOCI::Descriptor index;
  // One per platform, in order.
  std::vector<VantrelOCI::Descriptor> manifests;
  std::vector<VantrelOCI::Descriptor> configs;
  std::vector<VantrelOCI::Descriptor> layers;
  // Every blob of the image: index, manifests, configurations and layers.
  std::int64_t totalBytes = 0;
};

// Adds an image, an index of one manifest per platform, to the OCI layout
// at `layout` (made when missing), named `name` in its index.json.
WrittenImage writeImage(const fs::path& layout, const std::string& name,
                        const std::vector<PlatformImage>& platforms);
// A one-platform image of the host's platform.
inline WrittenImage writeImage(const fs::path& layout, const std::string& name) {
  return writeImage(layout, name, {PlatformImage{}});
}

// A pax tar of the directory's contents, as image save writes and image load
// reads, with further regular-file members (path to content) after them.
void tarDirectory(const fs::path& directory, const fs::path& archive,
                  const std::map<std::string, std::string>& extraMembers = {});

// The registry the tests pull from: TLS with a certificate of its own (the
// service trusts it through SSL_CERT_FILE) and htpasswd credentials.
struct TestRegistry {
  static constexpr const char* username = "narvo";
  static constexpr const char* password = "correct horse battery staple";
  static testsupport::RegistryFixture::Options options();

  TestRegistry() : registry(options()) {}

  // "127.0.0.1:<port>/<repositoryAndTag>"
  std::string reference(const std::string& repositoryAndTag) const {
    return registry.hostAndPort() + "/" + repositoryAndTag;
  }
  // Copies the layout's image named `name` to the repository and tag.
  void seed(const fs::path& layout, const std::string& name, const std::string& repositoryAndTag) const;
  // The registry's manifest or index of the reference, as skopeo reads it.
  std::string rawManifest(const std::string& repositoryAndTag) const;
  // Its digest: the registry's copy may differ from the layout's (skopeo
  // compresses layers on the way).
  std::string digest(const std::string& repositoryAndTag) const;

  testsupport::RegistryFixture registry;
};

}  // namespace imagesservicetest

// Skips unless skopeo and the registry can run.
#define NARVO_REQUIRE_TEST_REGISTRY()                                     \
  do {                                                                    \
    NARVO_REQUIRE_PROGRAM("skopeo");                                      \
    NARVO_REQUIRE_REGISTRY(::imagesservicetest::TestRegistry::options()); \
  } while (0)
