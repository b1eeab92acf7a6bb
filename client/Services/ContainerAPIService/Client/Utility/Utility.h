// The road from run options to a container definition, and the helpers that
// the command tree shares with it: the guest kernel, volumes made on demand,
// network attachments with their host names, container ids, digests and
// key=value lists, and the set-up of the command tree's plugin loader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPlugin/PluginLoader.h"
#include "ContainerResource/Attachment.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/Volume.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/ContainerAPIService/Client/Flags/Resource.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "Vantrel/Kernel.h"

namespace ContainerAPIClient {

struct Utility {
  Utility() = delete;

  // What container creation takes: the configuration, the kernel to boot and
  // the init image option exactly as given (absent when it was not given,
  // even though the configured init image was fetched).
  struct ContainerCreation {
    ContainerResource::ContainerConfiguration configuration;
    Vantrel::Kernel kernel;
    std::optional<std::string> initImage;
  };

  // Fetches and unpacks the image and the init image, gets the kernel,
  // creates the volumes the options name and checks that the networks exist,
  // one step after the other; the first failure ends it and nothing done is
  // undone. `progressUpdate` gets a description and an items name before
  // each fetching phase, and the phases' own progress.
  static ContainerCreation containerConfigFromFlags(
      const std::string& id, const std::string& image, const std::vector<std::string>& arguments,
      const Flags::Process& process, const Flags::Management& management, const Flags::Resource& resource,
      const Flags::Registry& registry, const Flags::ImageFetch& imageFetch,
      const ContainerPersistence::ContainerSystemConfig& containerSystemConfig,
      const TerminalProgress::ProgressHandler& progressUpdate, ContainerLog::Logger& log);

  // The kernel file the options name (VantrelError notFound "kernel file not
  // found at path <path>" when nothing is there), else the API server's
  // default kernel for the host; either way with the kernel-argument options
  // appended.
  static Vantrel::Kernel getKernel(const Flags::Management& management);

  // Creates the volume (anonymous volumes carry the anonymous label), or
  // inspects it when the server says it exists already. Creating a named
  // volume logs a warning.
  static ContainerResource::VolumeConfiguration getOrCreateVolume(const ParsedVolume& parsed,
                                                                  ContainerLog::Logger& log);
  // The same, and whether this call created the volume.
  static std::pair<ContainerResource::VolumeConfiguration, bool> findOrCreateVolume(
      const ParsedVolume& parsed, ContainerLog::Logger& log);

  // One attachment per network value, or to the builtin network when there
  // are none (VantrelError invalidState "builtin network is not present"
  // without one). The first attachment's host name is qualified: the id and
  // a final dot when the id holds a dot, else the id, the DNS domain and a
  // dot when there is a domain; every other attachment's is the bare id. An
  // attachment without MTU gets 1280.
  static std::vector<ContainerResource::AttachmentConfiguration> getAttachmentConfigurations(
      const std::string& containerId, const std::optional<std::string>& builtinNetworkId,
      const std::vector<Parser::ParsedNetwork>& networks, const std::optional<std::string>& dnsDomain);

  // Six pairs of hexadecimal digits separated by ":" or "-"; VantrelError
  // invalidArgument otherwise.
  static void validMACAddress(std::string_view text);
  // The name, else a new lower-case random UUID.
  static std::string createContainerID(const std::optional<std::string>& name);
  static bool isInfraImage(const std::string& name, const std::string& builderImage,
                           const std::string& initImage);
  // The first 12 characters after the first ":".
  static std::string trimDigest(std::string_view digest);
  // "key=value" entries; an entry without a key and a value is a key with
  // the empty value. A later key replaces an earlier one.
  static std::map<std::string, std::string> parseKeyValuePairs(const std::vector<std::string>& entries);

  // The loader with the plugin directories and roots of the running API
  // server, which it asks twice (10 seconds each): once for the install
  // root the directories are derived from, then for the roots the loader
  // keeps (a failure of that second ask is VantrelError timeout "unable to
  // retrieve application data root from API server").
  static ContainerPlugin::PluginLoader createPluginLoader(ContainerLog::Logger& log);
};

}  // namespace ContainerAPIClient
