// The vocabulary of the images service's protocol: its service name, its 20
// routes and the 24 keys of its messages. The image and content clients and
// the images service include this one header, so both sides always spell
// every route and key alike. Requests that report progress also carry the
// API server's key "progressUpdateEndpoint".
#pragma once

#include <string_view>

#include "ContainerXPC/NameTable.h"

namespace ContainerImagesServiceClient {

// The launchd service name the images service listens under.
inline constexpr std::string_view imagesServiceName = "com.veduv.container.core.container-core-images";

// clang-format off
#define NARVO_IMAGES_SERVICE_ROUTES(X) \
  X(imageList)                         \
  X(imagePull)                         \
  X(imagePush)                         \
  X(imageTag)                          \
  X(imageBuild)                        \
  X(imageDelete)                       \
  X(imageSave)                         \
  X(imageLoad)                         \
  X(imageCleanupOrphanedBlobs)         \
  X(imageDiskUsage)                    \
  X(contentGet)                        \
  X(contentDelete)                     \
  X(contentClean)                      \
  X(contentSize)                       \
  X(contentIngestStart)                \
  X(contentIngestComplete)             \
  X(contentIngestCancel)               \
  X(imageUnpack)                       \
  X(snapshotDelete)                    \
  X(snapshotGet)

#define NARVO_IMAGES_SERVICE_KEYS(X) \
  X(fd)                              \
  X(logs)                            \
  X(filePath)                        \
  X(imageReference)                  \
  X(imageNewReference)               \
  X(imageDescription)                \
  X(imageDescriptions)               \
  X(filesystem)                      \
  X(ociPlatform)                     \
  X(insecureFlag)                    \
  X(garbageCollect)                  \
  X(maxConcurrentDownloads)          \
  X(forceLoad)                       \
  X(rejectedMembers)                 \
  X(digest)                          \
  X(digests)                         \
  X(directory)                       \
  X(contentPath)                     \
  X(imageSize)                       \
  X(ingestSessionId)                 \
  X(activeImageReferences)           \
  X(totalCount)                      \
  X(activeCount)                     \
  X(reclaimableSize)
// clang-format on

NARVO_XPC_NAME_TABLE(ImagesServiceXPCRoute, NARVO_IMAGES_SERVICE_ROUTES)
NARVO_XPC_NAME_TABLE(ImagesServiceXPCKeys, NARVO_IMAGES_SERVICE_KEYS)

#undef NARVO_IMAGES_SERVICE_KEYS
#undef NARVO_IMAGES_SERVICE_ROUTES

}  // namespace ContainerImagesServiceClient
