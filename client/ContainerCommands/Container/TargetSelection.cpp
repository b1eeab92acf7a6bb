/*
 * Rejects both wrong combinations, neither ids nor --all and both together, so a command that
 * calls this while validating can rely on exactly one in run().
 */
#include "ContainerCommands/Container/TargetSelection.h"

#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

void requireIdsOrAll(const std::vector<std::string>& ids, bool all, const std::string& noun) {
  if (ids.empty() && !all)
    throw VantrelError(VantrelError::Code::invalidArgument, "no containers specified and --all not supplied");
  if (!ids.empty() && all)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "explicitly supplied container " + noun + " conflict with the --all flag");
}

}  // namespace ContainerCommands
