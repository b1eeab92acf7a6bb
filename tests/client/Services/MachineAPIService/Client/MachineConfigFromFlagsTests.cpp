// A machine configuration from the machine commands' options, against the
// images service process and a plain-HTTP registry on 127.0.0.1 that holds
// the images and their setup artifacts. This registry has no referrers
// endpoint, so an artifact is pushed as the referrers tag schema asks: the
// artifact's manifest with its subject, and an index of it under the tag
// derived from the subject's digest.
#include <gtest/gtest.h>

#include <mutex>

#include "JSONCoding/JSONCoding.h"
#include "LiveImagesService.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "TestImages.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/MediaTypes.h"

namespace {

namespace fs = std::filesystem;
using namespace imagesservicetest;
using namespace MachineAPIClient;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::RequestScheme;
using TerminalProgress::ProgressUpdateEvent;
using VantrelOCI::Descriptor;
namespace Flags = ContainerAPIClient::Flags;
namespace MediaTypes = VantrelOCI::MediaTypes;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

Descriptor pushBlob(VantrelOCI::RegistryClient& client, const std::string& name, const std::string& content,
                    std::string mediaType, const std::string& tag = "") {
  Descriptor descriptor;
  descriptor.mediaType = std::move(mediaType);
  descriptor.digest = VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(content)).description();
  descriptor.size = static_cast<std::int64_t>(content.size());
  try {
    client.push(name, tag, descriptor, VantrelOCI::streamOfBytes(bytesOf(content)), {});
  } catch (const VantrelError& error) {
    // The same bytes, pushed before (the empty configuration of every artifact).
    if (!error.isCode(VantrelError::Code::exists)) throw;
  }
  return descriptor;
}

// A registry without TLS or logins.
testsupport::RegistryFixture::Options plainHTTP() {
  testsupport::RegistryFixture::Options options;
  options.tls = false;
  return options;
}

class MachineConfigFromFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(plainHTTP());
    registry.emplace(plainHTTP());
    writeImage(layout.path(), "box");
    seed("box", "narvo/box:v1");
    seed("box", "narvo/plain:v1");
    client = std::make_unique<VantrelOCI::RegistryClient>(reference("narvo/box:v1"), true, nullptr);
    service.emplace();
  }

  std::string reference(const std::string& repositoryAndTag) const {
    return registry->hostAndPort() + "/" + repositoryAndTag;
  }

  void seed(const std::string& name, const std::string& repositoryAndTag) const {
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false",
                                      "oci:" + layout.path().string() + ":" + name,
                                      "docker://" + reference(repositoryAndTag)});
  }

  // The registry's manifest of the host's platform in the repository's index.
  Descriptor platformManifest(const std::string& repository, const std::string& tag) {
    const auto index = client->fetch<VantrelOCI::Index>(repository, client->resolve(repository, tag));
    for (const auto& entry : index.manifests)
      if (entry.platform && *entry.platform == VantrelOCI::Platform::current()) return entry;
    throw std::runtime_error("no manifest of the host's platform");
  }

  // A setup artifact of these layers (media type, content) attached to the subject.
  void attach(const std::string& repository, const Descriptor& subject,
              const std::vector<std::pair<std::string, std::string>>& layers,
              const std::string& artifactType = std::string(MachineResources::configMediaType)) {
    VantrelOCI::Manifest artifact;
    artifact.schemaVersion = 2;
    artifact.mediaType = std::string(MediaTypes::imageManifest);
    artifact.artifactType = artifactType;
    artifact.config = pushBlob(*client, repository, "{}", std::string(MediaTypes::emptyJSON));
    for (const auto& [mediaType, content] : layers)
      artifact.layers.push_back(pushBlob(*client, repository, content, mediaType));
    artifact.subject = subject;
    Descriptor entry = pushBlob(*client, repository,
                                JSONCoding::encode(artifact, JSONCoding::WriteStyle::contentAddressed()),
                                std::string(MediaTypes::imageManifest));
    entry.artifactType = artifactType;
    referrers_[repository + "@" + subject.digest].push_back(entry);

    VantrelOCI::Index index;
    index.schemaVersion = 2;
    index.mediaType = std::string(MediaTypes::index);
    index.manifests = referrers_[repository + "@" + subject.digest];
    pushBlob(*client, repository, JSONCoding::encode(index, JSONCoding::WriteStyle::contentAddressed()),
             std::string(MediaTypes::index), "sha256-" + VantrelOCI::validatedDigestEncoding(subject.digest));
  }

  std::pair<MachineConfiguration, std::optional<MachineResources>> convert(
      const std::string& id, const std::string& image, const Flags::MachineManagement& management = {},
      const TerminalProgress::ProgressHandler& progress = {}) {
    return MachineClient::machineConfigFromFlags(id, image, management, Flags::Registry{.scheme = "http"},
                                                 Flags::ImageFetch{},
                                                 ContainerPersistence::ContainerSystemConfig(), progress);
  }

  static std::vector<std::string> storedReferences() {
    std::vector<std::string> references;
    for (const auto& image : ClientImage::list()) references.push_back(image.reference());
    return references;
  }

  testsupport::TemporaryDirectory layout;
  std::optional<testsupport::RegistryFixture> registry;
  std::unique_ptr<VantrelOCI::RegistryClient> client;
  std::optional<LiveImagesService> service;
  std::map<std::string, std::vector<Descriptor>> referrers_;
};

TEST_F(MachineConfigFromFlagsTest, ConfigurationForTheHostUserWithTheImagesArtifact) {
  attach("narvo/box", platformManifest("narvo/box", "v1"),
         {{std::string(MachineResources::configMediaType), R"({"schemaVersion":1,"shell":"/bin/ash"})"},
          {"text/plain", "ignored"},
          {std::string(MachineResources::setupScriptMediaType), "#!/bin/sh\necho set up \xff\n"}});
  std::mutex mutex;
  std::vector<std::vector<ProgressUpdateEvent>> batches;
  const auto [configuration, resources] = convert("dev", reference("narvo/box:v1"), {}, [&](auto events) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(events));
  });

  EXPECT_EQ(configuration.id, "dev");
  EXPECT_EQ(configuration.image.reference(), reference("narvo/box:v1"));
  EXPECT_EQ(configuration.platform, VantrelOCI::Platform::current());
  EXPECT_EQ(configuration.userSetup, UserSetup::current());
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->shell, "/bin/ash");
  EXPECT_EQ(resources->setupScript, "#!/bin/sh\necho set up \xEF\xBF\xBD\n");

  // The two phases are announced in order, each as one batch of two.
  std::vector<std::string> descriptions;
  for (const auto& batch : batches)
    if (batch.size() == 2 && batch[0].kind() == ProgressUpdateEvent::Kind::setDescription)
      descriptions.push_back(batch[0].text() + "/" + batch[1].text());
  EXPECT_EQ(descriptions, (std::vector<std::string>{"Fetching image/blobs", "Unpacking image/entries"}));
  // Unpacked for that platform.
  EXPECT_NO_THROW(ClientImage::get(reference("narvo/box:v1"), ContainerPersistence::ContainerSystemConfig())
                      .getSnapshot(VantrelOCI::Platform::current()));
}

TEST_F(MachineConfigFromFlagsTest, NoArtifactIsNoResources) {
  EXPECT_EQ(convert("dev", reference("narvo/plain:v1")).second, std::nullopt);

  // The registry gone, the stored image still makes a machine.
  registry.reset();
  const auto [configuration, resources] = convert("dev", reference("narvo/plain:v1"));
  EXPECT_EQ(configuration.id, "dev");
  EXPECT_EQ(resources, std::nullopt);
}

TEST_F(MachineConfigFromFlagsTest, PlatformFromTheOptions) {
  // The host's architecture by default, as the other option groups have it.
  EXPECT_EQ(Flags::MachineManagement{}.arch, VantrelOCI::Platform::current().architecture());
  EXPECT_EQ(Flags::MachineManagement{}.os, "linux");
  // --platform wins over --os and --arch.
  const Flags::MachineManagement management{
      .arch = "s390x", .os = "plan9", .platform = "linux/" + VantrelOCI::Platform::current().architecture()};
  EXPECT_EQ(convert("dev", reference("narvo/box:v1"), management).first.platform,
            VantrelOCI::Platform::current());
  // No image of another platform.
  EXPECT_ANY_THROW(convert("dev", reference("narvo/box:v1"), Flags::MachineManagement{.arch = "s390x"}));
}

TEST_F(MachineConfigFromFlagsTest, OptionsAreCheckedAtTheirStep) {
  // A bad platform text fails before anything is fetched.
  EXPECT_ANY_THROW(convert("dev", reference("narvo/box:v1"), Flags::MachineManagement{.platform = "linux/"}));
  EXPECT_TRUE(storedReferences().empty());
  EXPECT_ANY_THROW(MachineClient::machineConfigFromFlags(
      "dev", reference("narvo/box:v1"), {}, Flags::Registry{.scheme = "ftp"}, Flags::ImageFetch{},
      ContainerPersistence::ContainerSystemConfig(), {}));
  EXPECT_TRUE(storedReferences().empty());

  // A bad name fails only after the image was fetched and unpacked.
  try {
    convert(std::string(58, 'a'), reference("narvo/box:v1"));
    ADD_FAILURE() << "a name of 58 characters was accepted";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.message, "machine name cannot be longer than 57");
  }
  EXPECT_EQ(storedReferences(), std::vector<std::string>{reference("narvo/box:v1")});
}

TEST_F(MachineConfigFromFlagsTest, ArtifactLookup) {
  const Descriptor subject = platformManifest("narvo/box", "v1");
  const auto platform = VantrelOCI::Platform::current();
  const auto lookup = [&](const std::string& ref) {
    return MachineClient::fetchMachineArtifact(ref, platform, RequestScheme::http);
  };

  // Nothing attached, and a script without a configuration layer, are no resources.
  EXPECT_EQ(lookup(reference("narvo/box:v1")), std::nullopt);
  attach("narvo/box", subject, {{std::string(MachineResources::setupScriptMediaType), "echo lone\n"}});
  EXPECT_EQ(lookup(reference("narvo/box:v1")), std::nullopt);

  // Only the first referrer counts; "{}" is schema version 1.
  seed("box", "narvo/other:v1");
  const Descriptor other = platformManifest("narvo/other", "v1");
  attach("narvo/other", other, {{std::string(MachineResources::configMediaType), "{}"}});
  attach("narvo/other", other, {{std::string(MachineResources::configMediaType), R"({"shell":"/bin/zsh"})"}});
  EXPECT_EQ(lookup(reference("narvo/other:v1")), MachineResources{});

  // A digest wins over the tag beside it.
  seed("box", "narvo/third:v1");
  const std::string indexDigest = client->resolve("narvo/third", "v1").digest;
  attach("narvo/third", platformManifest("narvo/third", "v1"),
         {{std::string(MachineResources::configMediaType), R"({"shell":"/bin/sh"})"}});
  EXPECT_EQ(lookup(reference("narvo/third:nosuchtag@" + indexDigest)), MachineResources{.shell = "/bin/sh"});

  // A platform manifest named directly is its own subject.
  EXPECT_EQ(lookup(reference("narvo/third@" + platformManifest("narvo/third", "v1").digest)),
            MachineResources{.shell = "/bin/sh"});
  // Another platform has no manifest here.
  EXPECT_EQ(MachineClient::fetchMachineArtifact(reference("narvo/third:v1"),
                                                VantrelOCI::Platform("s390x", "linux"), RequestScheme::http),
            std::nullopt);

  // A reference without a registry domain has no artifact, and asks no one.
  EXPECT_EQ(lookup("alpine:3"), std::nullopt);
}

TEST_F(MachineConfigFromFlagsTest, DockerSingleManifestHasNoArtifact) {
  const Descriptor subject = platformManifest("narvo/box", "v1");
  auto manifest = client->fetch<VantrelOCI::Manifest>("narvo/box", subject);
  manifest.mediaType = std::string(MediaTypes::dockerManifest);
  manifest.config.mediaType = std::string(MediaTypes::dockerImageConfig);
  for (auto& layer : manifest.layers) layer.mediaType = std::string(MediaTypes::dockerImageLayerGzip);
  const Descriptor docker =
      pushBlob(*client, "narvo/box", JSONCoding::encode(manifest, JSONCoding::WriteStyle::contentAddressed()),
               std::string(MediaTypes::dockerManifest), "docker");
  attach("narvo/box", docker, {{std::string(MachineResources::configMediaType), "{}"}});
  EXPECT_EQ(MachineClient::fetchMachineArtifact(reference("narvo/box:docker"),
                                                VantrelOCI::Platform::current(), RequestScheme::http),
            std::nullopt);
}

}  // namespace
