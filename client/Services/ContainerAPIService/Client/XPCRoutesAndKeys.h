// The vocabulary of the API server's protocol: its service name, its routes
// and the keys of its messages. The clients and the server include this one
// header, so both sides always spell every route and key alike. Each name is
// its own text on the wire (XPCRoute::containerList is "containerList"), and
// XPCMessage takes them wherever it takes a route or a key.
#pragma once

#include <string_view>

#include "ContainerXPC/NameTable.h"

namespace ContainerAPIClient {

// The launchd service name the API server listens under.
inline constexpr std::string_view apiServerServiceName = "com.veduv.container.apiserver";

// The routes that no client of this library sends use these keys:
//   containerState   request "id"; reply "snapshot" (JSON ContainerSnapshot).
//   containerEvent   request "id", "processIdentifier", "exitCode" (int64) and
//                    "exitedAt" (date): that process has exited.
//   containerWait    its reply also carries "exitedAt".
//   pluginGet, pluginLoad, pluginRestart
//                    request "pluginName"; reply "plugin" (JSON Plugin).
//   pluginUnload     request "pluginName".
//   pluginList       reply "plugins" (JSON array of Plugin).
//
// The 36 routes and the 82 keys, one name a line, in declaration order.
// clang-format off
#define NARVO_API_SERVER_ROUTES(X) \
  X(containerList)                 \
  X(containerCreate)               \
  X(containerBootstrap)            \
  X(containerCreateProcess)        \
  X(containerStartProcess)         \
  X(containerWait)                 \
  X(containerDelete)               \
  X(containerStop)                 \
  X(containerDial)                 \
  X(containerResize)               \
  X(containerKill)                 \
  X(containerState)                \
  X(containerLogs)                 \
  X(containerEvent)                \
  X(containerStats)                \
  X(containerDiskUsage)            \
  X(containerCopyIn)               \
  X(containerCopyOut)              \
  X(containerExport)               \
  X(pluginLoad)                    \
  X(pluginGet)                     \
  X(pluginRestart)                 \
  X(pluginUnload)                  \
  X(pluginList)                    \
  X(networkCreate)                 \
  X(networkDelete)                 \
  X(networkList)                   \
  X(volumeCreate)                  \
  X(volumeDelete)                  \
  X(volumeList)                    \
  X(volumeInspect)                 \
  X(volumeDiskUsage)               \
  X(systemDiskUsage)               \
  X(ping)                          \
  X(installKernel)                 \
  X(getDefaultKernel)

#define NARVO_API_SERVER_KEYS(X)     \
  X(route)                           \
  X(containers)                      \
  X(id)                              \
  X(processIdentifier)               \
  X(containerConfig)                 \
  X(containerOptions)                \
  X(runtimeData)                     \
  X(port)                            \
  X(exitCode)                        \
  X(exitedAt)                        \
  X(containerEvent)                  \
  X(error)                           \
  X(fd)                              \
  X(logs)                            \
  X(stopOptions)                     \
  X(forceDelete)                     \
  X(pluginName)                      \
  X(plugins)                         \
  X(plugin)                          \
  X(archive)                         \
  X(dynamicEnv)                      \
  X(ping)                            \
  X(appRoot)                         \
  X(installRoot)                     \
  X(logRoot)                         \
  X(apiServerVersion)                \
  X(apiServerCommit)                 \
  X(apiServerBuild)                  \
  X(apiServerAppName)                \
  X(signal)                          \
  X(snapshot)                        \
  X(stdin)                           \
  X(stdout)                          \
  X(stderr)                          \
  X(status)                          \
  X(width)                           \
  X(height)                          \
  X(processConfig)                   \
  X(progressUpdateEndpoint)          \
  X(progressUpdateSetDescription)    \
  X(progressUpdateSetSubDescription) \
  X(progressUpdateSetItemsName)      \
  X(progressUpdateAddTasks)          \
  X(progressUpdateSetTasks)          \
  X(progressUpdateAddTotalTasks)     \
  X(progressUpdateSetTotalTasks)     \
  X(progressUpdateAddItems)          \
  X(progressUpdateSetItems)          \
  X(progressUpdateAddTotalItems)     \
  X(progressUpdateSetTotalItems)     \
  X(progressUpdateAddSize)           \
  X(progressUpdateSetSize)           \
  X(progressUpdateAddTotalSize)      \
  X(progressUpdateSetTotalSize)      \
  X(networkId)                       \
  X(networkConfig)                   \
  X(networkResource)                 \
  X(networkResources)                \
  X(kernel)                          \
  X(kernelTarURL)                    \
  X(kernelFilePath)                  \
  X(systemPlatform)                  \
  X(kernelForce)                     \
  X(kernelDigest)                    \
  X(initImage)                       \
  X(volume)                          \
  X(volumes)                         \
  X(volumeName)                      \
  X(volumeSize)                      \
  X(volumeDriver)                    \
  X(volumeDriverOpts)                \
  X(volumeLabels)                    \
  X(volumeReadonly)                  \
  X(volumeContainerId)               \
  X(statistics)                      \
  X(containerSize)                   \
  X(listFilters)                     \
  X(diskUsageStats)                  \
  X(sourcePath)                      \
  X(destinationPath)                 \
  X(fileMode)                        \
  X(createParents)
// clang-format on

NARVO_XPC_NAME_TABLE(XPCRoute, NARVO_API_SERVER_ROUTES)
NARVO_XPC_NAME_TABLE(XPCKeys, NARVO_API_SERVER_KEYS)

#undef NARVO_API_SERVER_KEYS
#undef NARVO_API_SERVER_ROUTES

}  // namespace ContainerAPIClient
