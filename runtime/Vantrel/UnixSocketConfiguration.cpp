/*
 * Takes over both paths and draws the id that the relay manager later uses as its key.
 */
#include "Vantrel/UnixSocketConfiguration.h"

#include "VantrelExtras/UUIDText.h"

namespace Vantrel {

// Two configurations built from equal paths get different ids, while a copy keeps its id.
UnixSocketConfiguration::UnixSocketConfiguration(std::filesystem::path source,
                                                 std::filesystem::path destination,
                                                 std::optional<std::filesystem::perms> permissions,
                                                 Direction direction)
    : source(std::move(source)),
      destination(std::move(destination)),
      permissions(permissions),
      direction(direction),
      id_(VantrelExtras::randomUUIDText()) {}

}  // namespace Vantrel
