// The client of the machine service: create, list, inspect, boot, stop,
// reconfigure and delete machines, the default machine and a machine's log
// files. Each operation is one request over the client's own connection;
// every failure comes back as VantrelError internalError with the
// operation's message, the failure as its cause. Copies share the connection.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/MachineConfig.h"
#include "ContainerXPC/XPCClient.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/MachineManagement.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"
#include "Services/MachineAPIService/Client/MachineConfiguration.h"
#include "Services/MachineAPIService/Client/MachineResources.h"
#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOS/FileHandle.h"

namespace MachineAPIClient {

class MachineClient {
 public:
  static constexpr std::string_view serviceIdentifier = machineServiceName;

  // Connects (lazily) to the machine service.
  MachineClient();

  std::shared_ptr<ContainerXPC::XPCClient> xpcClient;

  // In the service's order; empty when the reply holds none.
  std::vector<MachineSnapshot> list() const;
  void create(const MachineConfiguration& configuration, const std::optional<MachineResources>& resources,
              const ContainerPersistence::MachineConfig& bootConfig) const;
  // `delete` is spelled `delete_`, as the name is a keyword here.
  void delete_(const std::string& id) const;
  // None when there is no default machine.
  std::optional<std::string> getDefault() const;
  void setDefault(const std::string& id) const;
  // Without an id the service chooses the machine.
  MachineSnapshot boot(const std::optional<std::string>& id,
                       const std::map<std::string, std::string>& dynamicEnv) const;
  void stop(const std::string& id) const;
  void setConfig(const std::string& id, const ContainerPersistence::MachineConfig& bootConfig) const;
  MachineSnapshot inspect(const std::string& id) const;
  // The machine's standard-I/O log and its boot log, owned by the caller.
  std::array<VantrelOS::FileHandle, 2> logs(const std::string& id) const;

  // ---- machine configurations from options (MachineConfigFromFlags.cpp)

  // Fetches and unpacks the image for the options' platform through the
  // images service, then builds the configuration for this process's user
  // (validated after the fetch) and looks the image's setup artifact up.
  // A failed artifact lookup counts as no artifact.
  static std::pair<MachineConfiguration, std::optional<MachineResources>> machineConfigFromFlags(
      const std::string& id, const std::string& image,
      const ContainerAPIClient::Flags::MachineManagement& management,
      const ContainerAPIClient::Flags::Registry& registry,
      const ContainerAPIClient::Flags::ImageFetch& imageFetch,
      const ContainerPersistence::ContainerSystemConfig& containerSystemConfig,
      const TerminalProgress::ProgressHandler& progressUpdate);
  // The setup artifact attached to the image's platform manifest in its
  // registry (through the referrers interface); none when there is none.
  static std::optional<MachineResources> fetchMachineArtifact(const std::string& reference,
                                                              const VantrelOCI::Platform& platform,
                                                              ContainerAPIClient::RequestScheme scheme);
};

}  // namespace MachineAPIClient
