/*
 * Flattens a platform snapshot into the plain texts and numbers of ContainerRecord, then derives
 * from them the values shown to users. Conversion runs one way, in the constructors: attachments
 * go through networkStatus, filesystems through MountRecord, and dates through isoPlain. The
 * derived getters read only the stored fields, so they give the same answers for a record filled
 * in by other means, and for that reason they cope with absent parts. States travel as words, and
 * rawValue is the single table for turning them into text and back.
 */
#include "Tarnwick/Models/ContainerRecord.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Filesystem.h"
#include "Tarnwick/Models/ISODates.h"
#include "Tarnwick/Models/ResourceRecords.h"

namespace Tarnwick {

namespace {

// Cuts at each separator and skips empty pieces, so "/a//b" gives "a" and "b". A missing separator
// is clamped to the end of the text; the next start is then size + 1, which ends the loop and
// keeps substr within range.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

ContainerNetworkStatus networkStatus(const ContainerResource::Attachment& attachment) {
  ContainerNetworkStatus status;
  status.network = attachment.network();
  status.hostname = attachment.hostname();
  status.ipv4Address = attachment.ipv4Address().description();
  status.ipv4Gateway = attachment.ipv4Gateway().description();
  // The IPv6 address, the MAC address and the MTU are optional in the attachment; when absent they
  // stay unset instead of becoming empty text or 0.
  if (attachment.ipv6Address()) status.ipv6Address = attachment.ipv6Address()->description();
  if (attachment.macAddress()) status.macAddress = attachment.macAddress()->description();
  if (attachment.mtu()) status.mtu = *attachment.mtu();
  return status;
}

}  // namespace

std::string_view rawValue(ContainerState state) {
  switch (state) {
    case ContainerState::running:
      return "running";
    case ContainerState::stopped:
      return "stopped";
    case ContainerState::stopping:
      return "stopping";
    case ContainerState::unknown:
      break;
  }
  return "unknown";
}

std::optional<ContainerState> containerStateFromRawValue(std::string_view text) {
  // Searching through rawValue keeps both directions in agreement, but a new state has to be added
  // to this list as well as to the switch.
  for (auto state :
       {ContainerState::running, ContainerState::stopped, ContainerState::stopping, ContainerState::unknown})
    if (rawValue(state) == text) return state;
  return std::nullopt;
}

MountRecord::MountRecord(const ContainerResource::Filesystem& filesystem)
    : destination(filesystem.destination),
      source(filesystem.source),
      volumeName(VolumeRecord::volumeName(filesystem.source)) {
  using FSType = ContainerResource::Filesystem::FSType;
  // kind is chosen in the body because it needs volumeName, which the initializer list has already
  // derived from the source path. A block image at ".../volumes/data/disk.img" is thus a "volume"
  // named data, while one outside such a directory is a "block". Whatever is none of the three
  // tested types becomes "tmpfs".
  const auto& type = filesystem.type.value();
  if (std::holds_alternative<FSType::Virtiofs>(type))
    kind = "bind";
  else if (std::holds_alternative<FSType::Block>(type))
    kind = volumeName ? "volume" : "block";
  else if (std::holds_alternative<FSType::Volume>(type))
    kind = "volume";
  else
    kind = "tmpfs";
}

std::string PlatformRecord::display() const {
  return os.value_or("?") + "/" + architecture.value_or("?");
}

std::string PublishedPort::display() const {
  return hostAddress.value_or("0.0.0.0") + ":" + std::to_string(hostPort.value_or(0)) + " → " +
         std::to_string(containerPort.value_or(0)) + "/" + proto.value_or("tcp");
}

ContainerRecord::ContainerRecord(const ContainerResource::ContainerSnapshot& snapshot)
    : id(snapshot.configuration.id) {
  ContainerStatus runStatus;
  runStatus.state = std::string(ContainerResource::rawValue(snapshot.status));
  if (snapshot.startedDate) runStatus.startedDate = isoPlain().string(*snapshot.startedDate);
  // The list is engaged even when there are no attachments, so a record made from a snapshot has
  // an empty list here, not an absent one. The mounts and published ports below are treated alike.
  runStatus.networks.emplace();
  for (const auto& attachment : snapshot.networks) runStatus.networks->push_back(networkStatus(attachment));
  status = std::move(runStatus);

  const auto& source = snapshot.configuration;
  configuration.id = source.id;
  configuration.creationDate = isoPlain().string(source.creationDate);
  configuration.image = ImageReferenceInfo{source.image.reference(), source.image.digest()};
  const auto& process = source.initProcess;
  // The braces fill the members by position, so this order must follow the declaration of
  // InitProcessInfo.
  configuration.initProcess = InitProcessInfo{process.executable, process.arguments, process.environment,
                                              process.workingDirectory, process.terminal};
  configuration.labels = source.labels;
  configuration.mounts.emplace();
  for (const auto& mount : source.mounts) configuration.mounts->emplace_back(mount);
  configuration.platform = PlatformRecord{source.platform.architecture(), source.platform.os()};
  configuration.publishedPorts.emplace();
  for (const auto& port : source.publishedPorts)
    configuration.publishedPorts->push_back(
        PublishedPort{port.containerPort(), port.hostPort(), port.hostAddress().description(),
                      port.proto() == ContainerResource::PublishProtocol::udp ? "udp" : "tcp"});
  configuration.resources =
      ResourceLimits{source.resources.cpus, static_cast<std::int64_t>(source.resources.memoryInBytes)};
  configuration.rosetta = source.rosetta;
  configuration.readOnly = source.readOnly;
  configuration.runtimeHandler = source.runtimeHandler;
}

ContainerState ContainerRecord::state() const {
  // Lower-casing comes first because the lookup is case-sensitive: "Running" is found as running,
  // while "paused" matches nothing and becomes unknown. std::tolower is undefined for negative
  // values, hence the unsigned char parameter.
  std::string word = status ? status->state : "stopped";
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return containerStateFromRawValue(word).value_or(ContainerState::unknown);
}

std::optional<std::string> ContainerRecord::primaryIPv4() const {
  if (!status || !status->networks || status->networks->empty()) return std::nullopt;
  const auto& address = status->networks->front().ipv4Address;
  if (!address) return std::nullopt;
  const auto pieces = splitDroppingEmpty(*address, '/');
  if (pieces.empty()) return std::nullopt;
  return pieces.front();
}

std::string ContainerRecord::command() const {
  if (!configuration.initProcess) return "";
  // A missing executable still takes the first place as an empty word. With the arguments "-c" and
  // "ls" the joined line is " -c ls", and the trimming below removes the leading blank. Arguments
  // are not quoted, so the result is for display and cannot be split back reliably.
  std::vector<std::string> words{configuration.initProcess->executable.value_or("")};
  if (configuration.initProcess->arguments)
    words.insert(words.end(), configuration.initProcess->arguments->begin(),
                 configuration.initProcess->arguments->end());
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

}  // namespace Tarnwick
