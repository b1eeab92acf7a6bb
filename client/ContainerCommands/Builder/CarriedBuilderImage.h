// The builder image a platform install carries: the OCI archive the build
// writes at "share/container/builder-image.tar" under the install root,
// named by the default builder image reference. `builder start` loads it
// into the store from there instead of fetching that reference.
#pragma once

#include <filesystem>

#include "ContainerPersistence/ContainerSystemConfig.h"

namespace ContainerCommands {

std::filesystem::path carriedBuilderImageArchive(const std::filesystem::path& installRoot);

// Loads the install's builder image when it is the configured one and the
// store lacks it or holds another build of it (an install whose shim
// changed). Does nothing for another configured image or an install that
// carries none. Throws the load's error.
void loadCarriedBuilderImage(const std::filesystem::path& installRoot,
                             const ContainerPersistence::ContainerSystemConfig& config);

}  // namespace ContainerCommands
