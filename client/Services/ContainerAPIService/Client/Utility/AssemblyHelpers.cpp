/*
 * Supplies the steps that turn parsed options into a kernel, volumes, network attachments and
 * identifiers, plus a few small text helpers. The functions keep no state between calls apart from
 * one compiled pattern. Kernel and volume lookups go to the platform through client classes, while
 * attachments are worked out purely from the arguments, so the caller has to find the builtin
 * network's id beforehand.
 */
#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/MACAddress.h"
#include "VantrelExtras/UUIDText.h"

namespace ContainerAPIClient {

namespace fs = std::filesystem;
using ContainerResource::AttachmentConfiguration;
using ContainerResource::AttachmentOptions;
using ContainerResource::VolumeConfiguration;
using ContainerResource::VolumeError;

namespace {

constexpr std::uint32_t defaultMTU = 1280;

}  // namespace

Vantrel::Kernel Utility::getKernel(const Flags::Management& management) {
  const auto platform = Vantrel::SystemPlatform::current();
  auto kernel = [&] {
    if (!management.kernel) return ClientKernel::getDefaultKernel(platform);
    // A relative path counts from the working directory; a directory counts as there.
    const fs::path path = *management.kernel;
    std::error_code error;
    // With the error_code overload a failed lookup, such as one in an unreadable directory, does
    // not throw a filesystem error but ends in the same notFound as a missing file.
    if (!fs::exists(path, error))
      throw VantrelError(VantrelError::Code::notFound, "kernel file not found at path " + *management.kernel);
    // Normalising is purely textual: "boot/../vmlinux" in /work becomes /work/vmlinux, with no
    // symbolic link followed.
    return Vantrel::Kernel(fs::absolute(path).lexically_normal(), platform,
                           Vantrel::Kernel::CommandLine(false, 0, {}));
  }();
  // These arguments go after those the kernel already carries, for the default kernel and a named
  // one alike.
  for (const auto& argument : management.kernelArgs) kernel.commandLine.kernelArgs.push_back(argument);
  return kernel;
}

VolumeConfiguration Utility::getOrCreateVolume(const ParsedVolume& parsed, ContainerLog::Logger& log) {
  return findOrCreateVolume(parsed, log).first;
}

// Creation is tried first and an existing volume is the fallback, which avoids a gap between a
// check and the creation. The flag is true only when this call made the volume, so a caller can
// tell what it may remove again.
std::pair<VolumeConfiguration, bool> Utility::findOrCreateVolume(const ParsedVolume& parsed,
                                                                 ContainerLog::Logger& log) {
  std::map<std::string, std::string> labels;
  if (parsed.isAnonymous) labels.emplace(VolumeConfiguration::anonymousLabel, "");
  try {
    auto volume = ClientVolume::create(parsed.name, "local", {}, labels);
    if (!parsed.isAnonymous)
      log.warning("named volume was automatically created", ContainerLog::Metadata{{"volume", parsed.name}});
    return {std::move(volume), true};
  } catch (const VolumeError& error) {
    if (error.kind() != VolumeError::Kind::volumeAlreadyExists) throw;
  } catch (const VantrelError& error) {
    // For this error type the message text decides: one without "already exists" is passed on, the
    // others fall through to inspect.
    if (error.message.find("already exists") == std::string::npos) throw;
  }
  return {ClientVolume::inspect(parsed.name), false};
}

std::vector<AttachmentConfiguration> Utility::getAttachmentConfigurations(
    const std::string& containerId, const std::optional<std::string>& builtinNetworkId,
    const std::vector<Parser::ParsedNetwork>& networks, const std::optional<std::string>& dnsDomain) {
  // All addresses are checked before any attachment is built, so one bad value fails the whole
  // call.
  for (const auto& network : networks)
    if (network.macAddress) validMACAddress(*network.macAddress);

  // A trailing dot marks a fully qualified name. With the domain "test", the id "web" becomes
  // "web.test."; the id "web.dev" already has a dot and becomes "web.dev." whatever the domain;
  // "web" without a domain stays "web".
  std::string firstHostname = containerId;
  if (containerId.find('.') != std::string::npos) {
    firstHostname = containerId + ".";
  } else if (dnsDomain) {
    firstHostname = containerId + "." + *dnsDomain + ".";
  }

  std::vector<AttachmentConfiguration> attachments;
  if (networks.empty()) {
    // The builtin network matters only when no network was named, so its absence is no error
    // otherwise.
    if (!builtinNetworkId)
      throw VantrelError(VantrelError::Code::invalidState, "builtin network is not present");
    attachments.emplace_back(*builtinNetworkId, AttachmentOptions(firstHostname, std::nullopt, defaultMTU));
    return attachments;
  }
  // Every network the platform has can be attached on this host, so no
  // check of the host's abilities comes first.
  for (const auto& network : networks) {
    std::optional<VantrelExtras::MACAddress> macAddress;
    if (network.macAddress) macAddress = VantrelExtras::MACAddress(*network.macAddress);
    // The list is still empty while the first element's arguments are evaluated, so the first
    // network gets the qualified name and the later ones the bare id.
    attachments.emplace_back(network.name,
                             AttachmentOptions(attachments.empty() ? firstHostname : containerId, macAddress,
                                               network.mtu.value_or(defaultMTU)));
  }
  return attachments;
}

void Utility::validMACAddress(std::string_view text) {
  // Static, so the pattern is compiled once. Each separator is matched by itself, so
  // "02:42-ac:11-00:02" passes too.
  static const RE2 pattern("^([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2})$");
  if (!RE2::FullMatch(text, pattern))
    throw VantrelError(
        VantrelError::Code::invalidArgument,
        "invalid MAC address format " + std::string(text) + ", expected format: XX:XX:XX:XX:XX:XX");
}

std::string Utility::createContainerID(const std::optional<std::string>& name) {
  // A given name is returned unchanged, even an empty one; only an absent name leads to a random
  // id.
  return name ? *name : VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower);
}

bool Utility::isInfraImage(const std::string& name, const std::string& builderImage,
                           const std::string& initImage) {
  return name == builderImage || name == initImage;
}

std::string Utility::trimDigest(std::string_view digest) {
  // "sha256:0123456789abcdef" gives "0123456789ab". Text without a colon is cut from its start,
  // and shorter text is kept whole.
  if (const auto colon = digest.find(':'); colon != std::string_view::npos) digest.remove_prefix(colon + 1);
  return std::string(digest.substr(0, 12));
}

std::map<std::string, std::string> Utility::parseKeyValuePairs(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> pairs;
  for (const auto& entry : entries) {
    const auto pieces = detail::split(entry, '=', 1);
    if (pieces.size() == 2) {
      // Assigning lets the last of repeated keys win: "A=1" followed by "A=2" leaves "2".
      pairs.insert_or_assign(std::string(pieces[0]), std::string(pieces[1]));
    } else {
      pairs.insert_or_assign(entry, std::string());
    }
  }
  return pairs;
}

}  // namespace ContainerAPIClient
