// The build context, fetched from the client as one tar archive (a walk of
// the whole context) and unpacked into a directory of the builder.
#pragma once

#include <filesystem>

#include "builder-shim/BuildCall.h"

namespace buildershim {

// Throws std::runtime_error when the archive does not arrive whole or does
// not unpack; a member that would land outside `directory` fails the
// unpacking.
void fetchContext(ClientExchange& client, const std::filesystem::path& directory);

}  // namespace buildershim
