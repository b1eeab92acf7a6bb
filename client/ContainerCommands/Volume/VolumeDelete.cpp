// `volume delete` (rm): the named volumes, or all of them, deleted together
// once every name is known to the service.
#include <unordered_set>

#include "ContainerCommands/ConcurrentDeletion.h"
#include "ContainerCommands/NameList.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientVolume;
using Code = VantrelError::Code;

// Exactly one of names and --all must be given. run() relies on this: with both, --all would win
// and the names would be ignored; with neither, it would delete nothing and report no error.
void Application::VolumeCommand::VolumeDelete::validate() {
  if (names.empty() && !all)
    throw VantrelError(Code::invalidArgument, "no volumes specified and --all not supplied");
  if (!names.empty() && all)
    throw VantrelError(Code::invalidArgument,
                       "explicitly supplied volume name(s) conflict with the --all flag");
}

void Application::VolumeCommand::VolumeDelete::run() {
  // Repeated names collapse here, so `a a b` counts as 2 and can be compared with the number of
  // volumes matched below.
  const std::unordered_set<std::string> requested(names.begin(), names.end());
  std::vector<std::string> targets;
  for (const auto& volume : ClientVolume::list())
    if (all || requested.contains(volume.name)) targets.push_back(volume.name);
  // This check stands before the first deletion, so one unknown name ends the command with no
  // volume deleted. With --all there are no names to miss.
  if (!all && targets.size() != requested.size())
    throw VantrelError(Code::notFound, "failed to delete one or more volumes: " +
                                           quotedNameList(missingNames(names, targets)));

  // A non-empty result becomes a single error that lists the names returned.
  const auto failed = deleteConcurrently(targets, ClientVolume::delete_, log(), "failed to delete volume");
  if (!failed.empty())
    throw VantrelError(Code::internalError,
                       "delete failed for one or more volumes: " + quotedNameList(failed));
}

}  // namespace ContainerCommands
