// The init image of a platform install: the root filesystem as the one
// layer of an image for the host's platform, named `reference`, saved as an
// OCI layout and written as the OCI archive that `image load` reads.
#pragma once

#include <filesystem>
#include <string>

#include "init-image/RootFilesystem.h"

namespace initimage {

// Work files live in a hidden directory beside `out`, which is replaced
// whole or not at all.
void writeInitImageArchive(const RootFilesystem& root, const std::string& reference,
                           const std::filesystem::path& out);

}  // namespace initimage
