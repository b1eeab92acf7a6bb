// The vocabulary of the per-container runtime service's protocol, shared by
// its client and the service: the routes (each "com.veduv.container.runtime/"
// followed by its name) and the keys of the messages (each its own name).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "ContainerXPC/NameTable.h"

namespace RuntimeClient {

// clang-format off
#define NARVO_RUNTIME_ROUTES(X) \
  X(createEndpoint) X(shutdown) X(bootstrap) X(stop) X(state) X(statistics) X(dial) X(createProcess) \
  X(start) X(kill) X(resize) X(wait) X(exec) X(copyIn) X(copyOut) X(snapshotDisk)

#define NARVO_RUNTIME_KEYS(X) \
  X(id) X(port) X(exitCode) X(exitedAt) X(fd) X(stopOptions) X(runtimeServiceEndpoint) X(signal) \
  X(snapshot) X(stdin) X(stdout) X(stderr) X(width) X(height) X(processConfig) X(statistics) \
  X(sourcePath) X(destinationPath) X(fileMode) X(createParents) X(imagePath) X(dynamicEnv) \
  X(networkBootstrapInfos)
// clang-format on

#define NARVO_RUNTIME_ROUTE_CONSTANT(name) \
  static constexpr std::string_view name = "com.veduv.container.runtime/" #name;
#define NARVO_RUNTIME_ROUTE_ENTRY(name) std::string_view("com.veduv.container.runtime/" #name),

struct RuntimeRoutes {
  NARVO_RUNTIME_ROUTES(NARVO_RUNTIME_ROUTE_CONSTANT)
  // Every route, in declaration order.
  static constexpr std::array all{NARVO_RUNTIME_ROUTES(NARVO_RUNTIME_ROUTE_ENTRY)};
  // The route of that exact text; none for any other text.
  static constexpr std::optional<std::string_view> fromRawValue(std::string_view text) {
    return ::ContainerXPC::nameIn(all, text);
  }
};

NARVO_XPC_NAME_TABLE(RuntimeKeys, NARVO_RUNTIME_KEYS)

#undef NARVO_RUNTIME_ROUTE_ENTRY
#undef NARVO_RUNTIME_ROUTE_CONSTANT
#undef NARVO_RUNTIME_KEYS
#undef NARVO_RUNTIME_ROUTES

}  // namespace RuntimeClient
