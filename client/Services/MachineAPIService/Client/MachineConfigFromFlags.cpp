// A machine configuration from the words of the machine commands, and the
// setup artifact a machine image may carry in its registry.
#include <algorithm>
#include <limits>

#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Constants.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "TerminalProgress/ProgressTaskCoordinator.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/UTF8.h"
#include "VantrelOCI/Client/KeychainHelper.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/MediaTypes.h"
#include "VantrelOCI/Reference.h"

namespace MachineAPIClient {

using ContainerAPIClient::ClientImage;
using ContainerAPIClient::RequestScheme;
using TerminalProgress::ProgressHandler;
using TerminalProgress::ProgressTaskCoordinator;
using TerminalProgress::ProgressUpdateEvent;
using VantrelOCI::Platform;

namespace {

// Sends the description and the items name in one update, so that they change together. The
// handler is optional, hence the test before the call.
void announce(const ProgressHandler& progressUpdate, std::string description, std::string itemsName) {
  if (!progressUpdate) return;
  progressUpdate({ProgressUpdateEvent::setDescription(std::move(description)),
                  ProgressUpdateEvent::setItemsName(std::move(itemsName))});
}

// An empty handler stays empty instead of being wrapped in a task's handler, which would then have
// nothing to forward to.
ProgressHandler handlerFor(const TerminalProgress::ProgressTask& task,
                           const ProgressHandler& progressUpdate) {
  if (!progressUpdate) return {};
  return ProgressTaskCoordinator::handler(task, progressUpdate);
}

// Any failure to read the keychain gives null, which the registry client receives as having no
// login, so the lookup goes on without credentials instead of ending here.
std::shared_ptr<const VantrelOCI::Authentication> storedLogin(const std::string& domain) {
  try {
    const VantrelOCI::KeychainHelper keychain(std::string(ContainerAPIClient::Constants::keychainID),
                                              std::nullopt);
    return keychain.lookup(domain);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The digest of the manifest the artifact refers to: the platform's entry of
// an index, or the manifest itself.
std::optional<std::string> subjectDigest(VantrelOCI::RegistryClient& client, const std::string& name,
                                         const VantrelOCI::Descriptor& resolved, const Platform& platform) {
  namespace MediaTypes = VantrelOCI::MediaTypes;
  // An OCI index and a Docker manifest list are handled alike: both are fetched and read as an
  // index. The first entry whose platform equals the wanted one wins, and entries without a
  // platform are passed over. For linux/arm64, an index listing linux/amd64 and then linux/arm64
  // gives the digest of its second entry.
  if (resolved.mediaType == MediaTypes::index || resolved.mediaType == MediaTypes::dockerManifestList) {
    const auto index = client.fetch<VantrelOCI::Index>(name, resolved);
    for (const auto& manifest : index.manifests)
      if (manifest.platform && *manifest.platform == platform) return manifest.digest;
    return std::nullopt;
  }
  // A lone manifest is taken as it is, without comparing its platform. Any other media type has no
  // subject, and so no artifact.
  if (resolved.mediaType == MediaTypes::imageManifest) return resolved.digest;
  return std::nullopt;
}

}  // namespace

std::pair<MachineConfiguration, std::optional<MachineResources>> MachineClient::machineConfigFromFlags(
    const std::string& id, const std::string& image,
    const ContainerAPIClient::Flags::MachineManagement& management,
    const ContainerAPIClient::Flags::Registry& registry,
    const ContainerAPIClient::Flags::ImageFetch& imageFetch,
    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig,
    const ProgressHandler& progressUpdate) {
  // An explicit platform option wins; the separate architecture and system options are then not
  // looked at.
  const Platform platform =
      management.platform ? Platform::from(*management.platform) : Platform(management.arch, management.os);
  const RequestScheme scheme(registry.scheme);
  // The option is 64 bits wide and fetch takes an int. With a 32-bit int, 3000000000 becomes
  // 2147483647, where a bare cast would wrap to -1294967296. Zero and small negative values pass
  // unchanged.
  const int downloads = static_cast<int>(std::clamp<std::int64_t>(
      imageFetch.maxConcurrentDownloads, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  // One coordinator serves both stages, each under a task of its own, and it lives until the
  // function returns.
  ProgressTaskCoordinator coordinator;
  announce(progressUpdate, "Fetching image", "blobs");
  const ClientImage fetched =
      ClientImage::fetch(image, platform, scheme, containerSystemConfig,
                         handlerFor(coordinator.startTask(), progressUpdate), downloads);
  announce(progressUpdate, "Unpacking image", "entries");
  // Called for its effect, with the result unused: the image is unpacked for this platform before
  // a configuration naming it is handed out.
  fetched.getCreateSnapshot(platform, handlerFor(coordinator.startTask(), progressUpdate));

  // This stands outside the try block below, so a name that breaks the rule reaches the caller
  // instead of being swallowed with the artifact errors.
  MachineConfiguration configuration(id, fetched.description(), platform, UserSetup::current());
  std::optional<MachineResources> resources;
  try {
    // The lookup uses the reference the fetched image reports, not the text the user typed.
    resources = fetchMachineArtifact(fetched.reference(), platform, scheme);
  } catch (const std::exception&) {
    // An image without a reachable artifact still makes a machine.
  }
  return {std::move(configuration), std::move(resources)};
}

// Follows a chain of registry requests: the reference resolves to a descriptor, that to the
// platform's manifest digest, the digest to its referrers, and the first referrer to a manifest
// whose layers hold the setup. A link that is absent gives none; a request that fails throws, and
// machineConfigFromFlags catches that.
std::optional<MachineResources> MachineClient::fetchMachineArtifact(const std::string& reference,
                                                                    const Platform& platform,
                                                                    RequestScheme scheme) {
  const auto parsed = VantrelOCI::Reference::parse(reference);
  const auto domain = parsed->resolvedDomain();
  // A reference without a domain names no registry to ask, which counts as no artifact; a domain
  // that is present but empty is an error.
  if (!domain) return std::nullopt;
  if (domain->empty()) throw VantrelError(VantrelError::Code::invalidArgument, "host cannot be empty");

  VantrelOCI::RegistryClient client(reference, scheme == RequestScheme::http, storedLogin(*domain));
  const std::string& name = parsed->path();
  // A digest takes precedence over a tag, and with neither the tag is "latest".
  const std::string tag = parsed->digest() ? *parsed->digest() : parsed->tag().value_or("latest");
  const auto subject = subjectDigest(client, name, client.resolve(name, tag), platform);
  if (!subject) return std::nullopt;

  // Only referrers of the machine config type are asked for. When there are several, the first one
  // listed is used.
  const auto referrers = client.referrers(name, *subject, std::string(MachineResources::configMediaType));
  if (referrers.manifests.empty()) return std::nullopt;
  const auto manifest = client.fetch<VantrelOCI::Manifest>(name, referrers.manifests.front());

  std::optional<MachineResources> resources;
  // Layers are taken in manifest order: the config layer creates the resources and the script
  // layer then fills them in, so the config has to come first. Layers of other types are ignored.
  for (const auto& layer : manifest.layers) {
    if (layer.mediaType == MachineResources::configMediaType) {
      const auto bytes = client.fetchData(name, layer);
      resources = JSONCoding::decode<MachineResources>(std::string(bytes.begin(), bytes.end()));
    } else if (layer.mediaType == MachineResources::setupScriptMediaType) {
      const auto bytes = client.fetchData(name, layer);
      // The script later travels as a JSON string, which has to be valid text, so invalid UTF-8 is
      // replaced first.
      const std::string script = VantrelExtras::replacingInvalidUTF8(std::string(bytes.begin(), bytes.end()));
      // The script layer overrides a setupScript given inside the config JSON.
      if (resources) resources->setupScript = script;
    }
  }
  return resources;
}

}  // namespace MachineAPIClient
