// The vocabulary of the machine service's protocol: its service name, its
// routes and the keys of its messages, shared by the client and the service.
// Each name is its own text on the wire.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace MachineAPIClient {

inline constexpr std::string_view machineServiceName = "com.veduv.container.core.machine-apiserver";

struct MachineRoutes {
  static constexpr std::string_view createMachine = "createMachine";
  static constexpr std::string_view deleteMachine = "deleteMachine";
  static constexpr std::string_view listMachine = "listMachine";
  static constexpr std::string_view getDefault = "getDefault";
  static constexpr std::string_view setDefault = "setDefault";
  static constexpr std::string_view bootMachine = "bootMachine";
  static constexpr std::string_view stopMachine = "stopMachine";
  static constexpr std::string_view inspectMachine = "inspectMachine";
  static constexpr std::string_view setConfig = "setConfig";
  static constexpr std::string_view logsMachine = "logsMachine";

  // Every route, in declaration order.
  static constexpr std::array all{createMachine, deleteMachine, listMachine,    getDefault, setDefault,
                                  bootMachine,   stopMachine,   inspectMachine, setConfig,  logsMachine};

  // The route of that exact text; none for any other text.
  static constexpr std::optional<std::string_view> fromRawValue(std::string_view text) {
    return ContainerAPIClient::detail::oneOf(all, text);
  }
};

struct MachineKeys {
  static constexpr std::string_view id = "id";
  static constexpr std::string_view machineConfig = "machineConfig";
  static constexpr std::string_view machineResources = "machineResources";
  static constexpr std::string_view machines = "machines";
  static constexpr std::string_view snapshot = "snapshot";
  static constexpr std::string_view bootConfig = "bootConfig";
  static constexpr std::string_view logs = "logs";
  static constexpr std::string_view dynamicEnv = "dynamicEnv";

  // Every key, in declaration order.
  static constexpr std::array all{id,         machineConfig, machineResources, machines, snapshot,
                                  bootConfig, logs,          dynamicEnv};

  // The key of that exact text; none for any other text.
  static constexpr std::optional<std::string_view> fromRawValue(std::string_view text) {
    return ContainerAPIClient::detail::oneOf(all, text);
  }
};

}  // namespace MachineAPIClient
