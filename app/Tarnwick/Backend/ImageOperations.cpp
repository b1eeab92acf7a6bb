// The image operations of the facade: listing without the platform's helper
// images, presence for a platform, pull, delete, tag, prune and layers.
#include "ArgumentParser/Parsing.h"
#include "ContainerPersistence/PathUtils.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/DefaultPlatform.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Reference.h"

namespace ContainerService {

namespace {

using ContainerAPIClient::ClientImage;

// Runs `work`, throwing any failure as `command`'s CLIError.
template <class Work>
auto wrapping(const std::string& command, Work work) {
  try {
    // Returning the call directly lets the same wrapper serve work that yields a value and work
    // that yields nothing.
    return work();
  } catch (...) {
    throw CLIError::wrap(command, std::current_exception());
  }
}

// An image whose stored reference carries no tag of its own (only a digest).
bool isDangling(const std::string& reference) {
  try {
    const auto parsed = VantrelOCI::Reference::parse(reference);
    return !parsed->tag();
  } catch (const std::exception&) {
    // A reference that cannot be parsed counts as tagged, so a prune without `all` leaves that
    // image alone.
    return false;
  }
}

}  // namespace

// Matches a part of the reference, so the registry host in front and the tag behind make no
// difference. Listing and pruning both rely on it: helper images are neither shown nor pruned.
bool isHelperImage(const std::string& reference) {
  return reference.find("/vantrel/vminit") != std::string::npos ||
         reference.find("/container-builder-shim/") != std::string::npos;
}

std::vector<Tarnwick::ImageRecord> listImages() {
  std::vector<Tarnwick::ImageRecord> records;
  for (const auto& image : ClientImage::list())
    if (!isHelperImage(image.reference())) records.emplace_back(image);
  return records;
}

// Presence means that the image is stored and also has a configuration for the wanted platform. A
// notFound from any step in the block gives false; every other error reaches the caller, so a
// failing service is not mistaken for a missing image.
bool imageExists(const std::string& reference, const std::vector<std::string>& managementArgs) {
  const auto config = Backend::systemConfig();
  try {
    const auto image = ClientImage::get(reference, config);
    // The architecture defaults to the host's own.
    const auto management = ArgumentParser::parse<ContainerAPIClient::Flags::Management>(managementArgs);
    const auto platform = ContainerAPIClient::DefaultPlatform::resolveWithDefaults(
        management.platform, management.os, management.arch, ContainerPersistence::processEnvironment(),
        &Backend::log());
    // Called only for its failure: the configuration itself is dropped.
    image.config(platform);
    return true;
  } catch (const VantrelError& error) {
    if (error.code == VantrelError::Code::notFound) return false;
    throw;
  }
}

void pullImage(const std::string& reference, const ProgressCallback& progress) {
  // Runs before the wrapper, so a failure here leaves with its own type and not as the pull's
  // CLIError.
  DockerCredentialHelpers::refreshCredentials(reference);
  wrapping("pull " + reference, [&] {
    const auto config = Backend::systemConfig();
    // Stays empty when the caller wants no progress. Otherwise it holds its own copy of the
    // callback and does not depend on the caller's reference.
    TerminalProgress::ProgressHandler handler;
    if (progress)
      handler = [progress](std::vector<TerminalProgress::ProgressUpdateEvent> events) { progress(events); };
    ClientImage::pull(reference, std::nullopt, ContainerAPIClient::RequestScheme::https, config, handler, 3);
  });
}

void deleteImage(const std::string& reference) {
  wrapping("delete image " + reference, [&] { ClientImage::delete_(reference, true); });
}

void pruneImages(bool all) {
  wrapping("prune images", [&] {
    // References of the containers in the unfiltered list. They are gathered before the first
    // deletion, and a failure to list the containers ends the prune with nothing deleted.
    std::set<std::string> used;
    for (const auto& snapshot :
         ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all))
      used.insert(snapshot.configuration.image.reference());
    for (const auto& image : ClientImage::list()) {
      const auto& reference = image.reference();
      if (isHelperImage(reference) || used.contains(reference)) continue;
      // Without `all` only untagged images go: "name@sha256:..." is a candidate, "name:1.0" is
      // not.
      if (!all && !isDangling(reference)) continue;
      try {
        ClientImage::delete_(reference, false);
      } catch (const std::exception&) {
        // It stays; the prune goes on.
      }
    }
    // Comes after the loop, so that content left over by the deletions above can be collected in
    // the same run.
    ClientImage::cleanUpOrphanedBlobs();
  });
}

void tagImage(const std::string& source, const std::string& target) {
  wrapping("tag " + source, [&] {
    const auto config = Backend::systemConfig();
    const auto image = ClientImage::get(source, config);
    // The target is normalized with the same configuration that the source was looked up with.
    image.tag(ClientImage::normalizeReference(target, config));
  });
}

std::vector<ImageLayer> imageLayers(const std::string& reference) {
  return wrapping("image layers " + reference, [&] {
    const auto config = Backend::systemConfig();
    const auto image = ClientImage::get(reference, config);
    const VantrelOCI::Platform platform(std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue()),
                                        "linux");
    const auto manifest = image.manifest(platform);
    // The creating commands of those history entries that made a layer. Entries marked as empty
    // are left out, because they have no counterpart in the manifest and would shift the indexes:
    // for the history COPY, ENV (empty), RUN the list holds COPY and RUN, matching layers 0 and 1.
    std::vector<std::optional<std::string>> history;
    try {
      // Only this lookup may fail quietly; a failure to get the manifest above still ends the call
      // with an error.
      const auto configuration = image.config(platform);
      for (const auto& entry : configuration.history.value_or(std::vector<VantrelOCI::History>{}))
        if (!entry.emptyLayer.value_or(false)) history.push_back(entry.createdBy);
    } catch (const std::exception&) {
      // The layers come back without their history lines.
    }
    std::vector<ImageLayer> layers;
    for (std::size_t i = 0; i < manifest.layers.size(); ++i) {
      const auto& layer = manifest.layers[i];
      // The history may be shorter than the layer list, and the layers past its end get no
      // command.
      layers.push_back({static_cast<std::int64_t>(i), layer.size, layer.digest,
                        i < history.size() ? history[i] : std::nullopt});
    }
    return layers;
  });
}

}  // namespace ContainerService
