// The vocabulary of the machine service's protocol: its service name, its
// routes and the keys of its messages, shared by the client and the service.
// Each name is its own text on the wire.
#pragma once

#include <string_view>

#include "ContainerXPC/NameTable.h"

namespace MachineAPIClient {

inline constexpr std::string_view machineServiceName = "com.veduv.container.core.machine-apiserver";

// clang-format off
#define NARVO_MACHINE_ROUTES(X) \
  X(createMachine) X(deleteMachine) X(listMachine) X(getDefault) X(setDefault) \
  X(bootMachine) X(stopMachine) X(inspectMachine) X(setConfig) X(logsMachine)

#define NARVO_MACHINE_KEYS(X) \
  X(id) X(machineConfig) X(machineResources) X(machines) X(snapshot) X(bootConfig) X(logs) X(dynamicEnv)
// clang-format on

NARVO_XPC_NAME_TABLE(MachineRoutes, NARVO_MACHINE_ROUTES)
NARVO_XPC_NAME_TABLE(MachineKeys, NARVO_MACHINE_KEYS)

#undef NARVO_MACHINE_KEYS
#undef NARVO_MACHINE_ROUTES

}  // namespace MachineAPIClient
