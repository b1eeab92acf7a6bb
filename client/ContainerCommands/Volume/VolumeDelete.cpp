// `volume delete` (rm): the named volumes, or all of them, deleted together
// once every name is known to the service.
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "ContainerCommands/NameList.h"
#include "ContainerCommands/Volume/VolumeCommands.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ClientVolume;
using ContainerResource::VolumeConfiguration;
using Code = VantrelError::Code;

void Application::VolumeCommand::VolumeDelete::validate() {
  if (names.empty() && !all)
    throw VantrelError(Code::invalidArgument, "no volumes specified and --all not supplied");
  if (!names.empty() && all)
    throw VantrelError(Code::invalidArgument,
                       "explicitly supplied volume name(s) conflict with the --all flag");
}

void Application::VolumeCommand::VolumeDelete::run() {
  const std::unordered_set<std::string> requested(names.begin(), names.end());
  std::vector<VolumeConfiguration> targets;
  for (auto& volume : ClientVolume::list())
    if (all || requested.contains(volume.name)) targets.push_back(std::move(volume));
  if (!all && targets.size() != requested.size()) {
    std::set<std::string> missing(requested.begin(), requested.end());
    for (const auto& volume : targets) missing.erase(volume.name);
    throw VantrelError(Code::notFound, "failed to delete one or more volumes: " +
                                           quotedNameList({missing.begin(), missing.end()}));
  }

  std::mutex mutex;
  std::vector<std::string> failed;
  {
    std::vector<std::jthread> deletions;
    for (const auto& volume : targets) {
      deletions.emplace_back([&, name = volume.name] {
        try {
          ClientVolume::delete_(name);
          const std::string line = name + "\n";
          std::lock_guard lock(mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        } catch (...) {
          const std::string error = describeError(std::current_exception());
          std::lock_guard lock(mutex);
          log().error("failed to delete volume", ContainerLog::Metadata{{"id", name}, {"error", error}});
          failed.push_back(name);
        }
      });
    }
  }
  if (!failed.empty())
    throw VantrelError(Code::internalError,
                       "delete failed for one or more volumes: " + quotedNameList(failed));
}

}  // namespace ContainerCommands
