// One machine as the machine service reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ContainerPersistence/MachineConfig.h"
#include "ContainerResource/RuntimeStatus.h"
#include "JSONCoding/Date.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineConfiguration.h"

namespace MachineAPIClient {

struct MachineSnapshot {
  MachineConfiguration configuration;
  ContainerResource::RuntimeStatus status;
  // The machine's VM settings.
  ContainerPersistence::MachineConfig bootConfig;
  std::optional<JSONCoding::Date> startedDate{};
  std::optional<JSONCoding::Date> createdDate{};
  // The container that backs the machine.
  std::optional<std::string> containerId{};
  std::optional<std::string> ipAddress{};
  // Bytes.
  std::optional<std::uint64_t> diskSize{};
  // Whether the user set-up inside the machine has finished.
  bool initialized = false;

  const std::string& id() const { return configuration.id; }
  const VantrelOCI::Platform& platform() const { return configuration.platform; }
};

}  // namespace MachineAPIClient

template <>
struct JSONCoding::Coding<MachineAPIClient::MachineSnapshot> {
  static void encode(Encoder& e, const MachineAPIClient::MachineSnapshot& value);
  static MachineAPIClient::MachineSnapshot decode(const Decoder& d);
};
