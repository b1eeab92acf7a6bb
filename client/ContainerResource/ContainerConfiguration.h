// The record every container is created from: image, init process, mounts,
// published ports and sockets, networks, kernel-facing settings and the CPU
// and memory it may use. A plain value that checks nothing itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/ImageDescription.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "ContainerResource/PublishPort.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelOCI/Platform.h"

namespace ContainerResource {

struct ContainerConfiguration {
  class DNSConfiguration {
   public:
    // "1.1.1.1".
    static const std::vector<std::string> defaultNameservers;

    DNSConfiguration(std::vector<std::string> nameservers, std::optional<std::string> domain,
                     std::vector<std::string> searchDomains, std::vector<std::string> options)
        : nameservers_(std::move(nameservers)),
          domain_(std::move(domain)),
          searchDomains_(std::move(searchDomains)),
          options_(std::move(options)) {}

    const std::vector<std::string>& nameservers() const { return nameservers_; }
    const std::optional<std::string>& domain() const { return domain_; }
    const std::vector<std::string>& searchDomains() const { return searchDomains_; }
    const std::vector<std::string>& options() const { return options_; }

   private:
    std::vector<std::string> nameservers_;
    std::optional<std::string> domain_;
    std::vector<std::string> searchDomains_;
    std::vector<std::string> options_;
  };

  struct Resources {
    std::int64_t cpus = 4;
    std::uint64_t memoryInBytes = VantrelExtras::mib(1024);
    std::optional<std::uint64_t> storage;
    std::int64_t cpuOverhead = 1;
  };

  // The JSON keys, in member order.
  enum class CodingKeys {
    id,
    image,
    mounts,
    publishedPorts,
    publishedSockets,
    labels,
    sysctls,
    networks,
    dns,
    rosetta,
    initProcess,
    platform,
    resources,
    runtimeHandler,
    virtualization,
    ssh,
    readOnly,
    useInit,
    capAdd,
    capDrop,
    shmSize,
    stopSignal,
    maskedPaths,
    readonlyPaths,
    creationDate
  };

  std::string id;
  ImageDescription image;
  std::vector<Filesystem> mounts;
  std::vector<PublishPort> publishedPorts;
  std::vector<PublishSocket> publishedSockets;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> sysctls;
  std::vector<AttachmentConfiguration> networks;
  std::optional<DNSConfiguration> dns;
  bool rosetta = false;
  ProcessConfiguration initProcess;
  VantrelOCI::Platform platform;
  Resources resources;
  std::string runtimeHandler = "container-runtime-linux";
  bool virtualization = false;
  bool ssh = false;
  bool readOnly = false;
  bool useInit = false;
  std::vector<std::string> capAdd;
  std::vector<std::string> capDrop;
  std::optional<std::uint64_t> shmSize;
  std::optional<std::string> stopSignal;
  // Absent is not the same as empty: an absent list is not written at all.
  std::optional<std::vector<std::string>> maskedPaths;
  std::optional<std::vector<std::string>> readonlyPaths;
  JSONCoding::Date creationDate;

  // Every other member takes its default: the host's platform, and the
  // current time as the creation date.
  ContainerConfiguration(std::string id, ImageDescription image, ProcessConfiguration process);
};

std::string_view stringValue(ContainerConfiguration::CodingKeys key);
std::optional<ContainerConfiguration::CodingKeys> containerConfigurationCodingKey(std::string_view text);

}  // namespace ContainerResource

template <>
struct JSONCoding::Coding<ContainerResource::ContainerConfiguration::DNSConfiguration> {
  static void encode(Encoder& e, const ContainerResource::ContainerConfiguration::DNSConfiguration& value);
  static ContainerResource::ContainerConfiguration::DNSConfiguration decode(const Decoder& d);
};

// Every member may be missing and then takes its default.
template <>
struct JSONCoding::Coding<ContainerResource::ContainerConfiguration::Resources>
    : JSONCoding::RecordCoding<ContainerResource::ContainerConfiguration::Resources> {
  using R = ContainerResource::ContainerConfiguration::Resources;
  static constexpr auto fields() {
    return std::tuple{field("cpus", &R::cpus, Presence::defaulted),
                      field("memoryInBytes", &R::memoryInBytes, Presence::defaulted),
                      field("storage", &R::storage),
                      field("cpuOverhead", &R::cpuOverhead, Presence::defaulted)};
  }
};
extern template struct JSONCoding::RecordCoding<ContainerResource::ContainerConfiguration::Resources>;

// Only "id", "image" and "initProcess" are required; a missing "platform"
// is the reading host's, a missing "creationDate" the Unix epoch, and a
// null "networks" fails while a missing one is empty.
template <>
struct JSONCoding::Coding<ContainerResource::ContainerConfiguration> {
  static void encode(Encoder& e, const ContainerResource::ContainerConfiguration& value);
  static ContainerResource::ContainerConfiguration decode(const Decoder& d);
};
