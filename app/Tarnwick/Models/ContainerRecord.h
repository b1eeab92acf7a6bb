// The application's display record of one container: the platform's
// snapshot flattened into texts and numbers for lists, details and the
// command-line modes, with the values the screens derive from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {
// Declared only, since the constructors below take them by reference. The platform's full headers
// are then needed just where those constructors are defined.
struct ContainerSnapshot;
struct Filesystem;
}  // namespace ContainerResource

namespace Tarnwick {

// The states the application tells apart. The record stores the platform's word instead, and
// ContainerRecord::state() maps it to one of these when asked.
enum class ContainerState { running, stopped, stopping, unknown };

std::string_view rawValue(ContainerState state);
// Exactly one of the four words, letter case included.
std::optional<ContainerState> containerStateFromRawValue(std::string_view text);

// One attachment of a container to a network. A field without a value means the attachment did not
// have it.
struct ContainerNetworkStatus {
  std::optional<std::string> network;
  std::optional<std::string> hostname;
  std::optional<std::string> ipv4Address;  // CIDR text
  std::optional<std::string> ipv4Gateway;
  std::optional<std::string> ipv6Address;  // CIDR text
  std::optional<std::string> macAddress;
  std::optional<std::int64_t> mtu;
  friend bool operator==(const ContainerNetworkStatus&, const ContainerNetworkStatus&) = default;
};

// The running side of a container, as opposed to its configuration. The snapshot constructor
// always fills it in, but a record built otherwise may lack it.
struct ContainerStatus {
  // The platform's word as received, not normalized; compare through ContainerRecord::state(),
  // which ignores letter case.
  std::string state;
  // ISO 8601 text in UTC with whole seconds when it comes from a snapshot, absent if the container
  // has no start date.
  std::optional<std::string> startedDate;
  // Absent and empty are different values: the defaulted comparison treats a missing list and an
  // empty list as unequal, although primaryIPv4() returns nothing for both.
  std::optional<std::vector<ContainerNetworkStatus>> networks;
  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};

// An aggregate that the snapshot constructor fills by position. Both members have the same type,
// so swapping their declarations would compile and silently exchange reference and digest.
struct ImageReferenceInfo {
  std::optional<std::string> reference;
  std::optional<std::string> digest;
  friend bool operator==(const ImageReferenceInfo&, const ImageReferenceInfo&) = default;
};

// The process the container starts with. It is filled by position too, and arguments and
// environment share a type, so their order here must match the constructor. The executable is kept
// apart from the arguments, and ContainerRecord::command() joins them.
struct InitProcessInfo {
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> workingDirectory;
  std::optional<bool> terminal;
  friend bool operator==(const InitProcessInfo&, const InitProcessInfo&) = default;
};

// One mount, reduced to its two paths and a word for its kind.
struct MountRecord {
  std::optional<std::string> destination;
  std::optional<std::string> source;
  std::string kind;  // "bind", "volume", "block" or "tmpfs"
  // The name found in the source path by VolumeRecord::volumeName, absent when the path does not
  // have the shape of a volume image. It can be absent even if kind is "volume", because a mount
  // of the platform's volume type gets that kind without regard to the path.
  std::optional<std::string> volumeName;

  // Declaring the constructor below suppresses the implicit default one, so it is asked for
  // explicitly to keep an empty record possible.
  MountRecord() = default;
  explicit MountRecord(const ContainerResource::Filesystem& filesystem);
  friend bool operator==(const MountRecord&, const MountRecord&) = default;
};

// The architecture is declared before the system, the reverse of how display() prints them.
// Positional initialization must follow the declaration: {"arm64", "linux"} displays as
// "linux/arm64".
struct PlatformRecord {
  std::optional<std::string> architecture;
  std::optional<std::string> os;
  // "<os>/<architecture>", "?" for a missing part.
  std::string display() const;
  friend bool operator==(const PlatformRecord&, const PlatformRecord&) = default;
};

// The container's port comes first here, while display() begins with the host's side. Both ports
// have the same type, so a positional initializer with the two exchanged would still compile.
struct PublishedPort {
  std::optional<std::int64_t> containerPort;
  std::optional<std::int64_t> hostPort;
  std::optional<std::string> hostAddress;
  // "udp" or "tcp" when made from a snapshot; anything but UDP is written as "tcp".
  std::optional<std::string> proto;
  // "<address>:<host port> → <container port>/<proto>" with defaults
  // 0.0.0.0, 0 and tcp for missing parts.
  std::string display() const;
  friend bool operator==(const PublishedPort&, const PublishedPort&) = default;
};

struct ResourceLimits {
  std::optional<std::int64_t> cpus;
  std::optional<std::int64_t> memoryInBytes;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// What the container was created with. Every member is optional, so a partly filled configuration
// is valid and readers must test a value before using it.
struct ContainerConfigurationInfo {
  // Repeats ContainerRecord::id, which the snapshot constructor takes from the same source.
  std::optional<std::string> id;
  std::optional<std::string> creationDate;
  std::optional<ImageReferenceInfo> image;
  std::optional<InitProcessInfo> initProcess;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::vector<MountRecord>> mounts;
  std::optional<PlatformRecord> platform;
  std::optional<std::vector<PublishedPort>> publishedPorts;
  std::optional<ResourceLimits> resources;
  std::optional<bool> rosetta;
  std::optional<bool> readOnly;
  std::optional<std::string> runtimeHandler;
  friend bool operator==(const ContainerConfigurationInfo&, const ContainerConfigurationInfo&) = default;
};

// The complete record, holding its parts by value, so a copy is independent of the snapshot and of
// other copies. Only id is always present as a value; status and the members of the configuration
// may be missing.
struct ContainerRecord {
  std::string id;
  std::optional<ContainerStatus> status;
  ContainerConfigurationInfo configuration;

  ContainerRecord() = default;
  explicit ContainerRecord(const ContainerResource::ContainerSnapshot& snapshot);

  // The status word lower-cased ("stopped" without a status); unknown for
  // any other word.
  ContainerState state() const;
  // The first attachment's IPv4 address without its prefix length.
  std::optional<std::string> primaryIPv4() const;
  // The init process's executable and arguments, blank-separated.
  std::string command() const;

  friend bool operator==(const ContainerRecord&, const ContainerRecord&) = default;
};

struct VolumeRecord;

}  // namespace Tarnwick

namespace Tarnwick::detail {
// A hash over a record's compact JSON text, which covers every field.
template <class T>
std::size_t jsonHash(const T& value) {
  // Records that compare equal encode to the same text and so hash alike, as unordered containers
  // require. Each call encodes the whole record, so the cost grows with its mounts, labels and
  // networks.
  return std::hash<std::string>()(JSONCoding::encode(value));
}
}  // namespace Tarnwick::detail

// Gives a record type both its JSON coding and its std::hash from one list of fields. Use it at
// global scope, because it specializes templates of two other namespaces. R stands for the record
// type inside the list. The list is kept by hand: a member left out still takes part in ==, but
// not in the JSON text or the hash.
#define TARNWICK_RECORD_CODING(Type, ...)                                                                   \
  template <>                                                                                               \
  struct JSONCoding::Coding<Tarnwick::Type> : JSONCoding::RecordCoding<Tarnwick::Type> {                    \
    using R = Tarnwick::Type;                                                                               \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; }                                      \
  };                                                                                                        \
  template <>                                                                                               \
  struct std::hash<Tarnwick::Type> {                                                                        \
    std::size_t operator()(const Tarnwick::Type& value) const { return Tarnwick::detail::jsonHash(value); } \
  };

// Types that are held by others come first, and ContainerRecord last. A specialization must be
// declared before anything would instantiate the template for that type, and the hash of an outer
// record encodes its inner ones.
TARNWICK_RECORD_CODING(ContainerNetworkStatus, field("network", &R::network), field("hostname", &R::hostname),
                       field("ipv4Address", &R::ipv4Address), field("ipv4Gateway", &R::ipv4Gateway),
                       field("ipv6Address", &R::ipv6Address), field("macAddress", &R::macAddress),
                       field("mtu", &R::mtu))
TARNWICK_RECORD_CODING(ContainerStatus, field("state", &R::state), field("startedDate", &R::startedDate),
                       field("networks", &R::networks))
TARNWICK_RECORD_CODING(ImageReferenceInfo, field("reference", &R::reference), field("digest", &R::digest))
TARNWICK_RECORD_CODING(InitProcessInfo, field("executable", &R::executable),
                       field("arguments", &R::arguments), field("environment", &R::environment),
                       field("workingDirectory", &R::workingDirectory), field("terminal", &R::terminal))
TARNWICK_RECORD_CODING(MountRecord, field("destination", &R::destination), field("source", &R::source),
                       field("kind", &R::kind), field("volumeName", &R::volumeName))
TARNWICK_RECORD_CODING(PlatformRecord, field("architecture", &R::architecture), field("os", &R::os))
TARNWICK_RECORD_CODING(PublishedPort, field("containerPort", &R::containerPort),
                       field("hostPort", &R::hostPort), field("hostAddress", &R::hostAddress),
                       field("proto", &R::proto))
TARNWICK_RECORD_CODING(ResourceLimits, field("cpus", &R::cpus), field("memoryInBytes", &R::memoryInBytes))
TARNWICK_RECORD_CODING(ContainerConfigurationInfo, field("id", &R::id),
                       field("creationDate", &R::creationDate), field("image", &R::image),
                       field("initProcess", &R::initProcess), field("labels", &R::labels),
                       field("mounts", &R::mounts), field("platform", &R::platform),
                       field("publishedPorts", &R::publishedPorts), field("resources", &R::resources),
                       field("rosetta", &R::rosetta), field("readOnly", &R::readOnly),
                       field("runtimeHandler", &R::runtimeHandler))
TARNWICK_RECORD_CODING(ContainerRecord, field("id", &R::id), field("status", &R::status),
                       field("configuration", &R::configuration))
