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

#include "ContainerPersistence/MachineConfig.h"
#include "ContainerXPC/XPCClient.h"
#include "Services/MachineAPIService/Client/MachineConfiguration.h"
#include "Services/MachineAPIService/Client/MachineResources.h"
#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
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
};

}  // namespace MachineAPIClient
