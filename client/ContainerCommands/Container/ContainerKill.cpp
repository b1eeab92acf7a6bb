// `kill`: a signal, as typed, to the named containers or to every running
// non-machine container with --all, one after the other.
#include <exception>

#include "ContainerCommands/AggregateError.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/TargetSelection.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerKill::validate() {
  requireIdsOrAll(containerIds, all, "IDs");
}

void Application::ContainerKill::run() {
  const ContainerAPIClient::ContainerClient client;
  // Order and repeats stay as typed, so an ID named twice is signalled twice.
  std::vector<std::string> ids = containerIds;
  if (all) {
    ids.clear();
    const ContainerResource::ContainerListFilters running({}, ContainerResource::RuntimeStatus::running, {});
    for (const auto& snapshot : client.list(running.withoutMachines())) ids.push_back(snapshot.id());
  }
  // A failed kill is kept here and the loop goes on, so one bad ID does not shield the ones after
  // it. With IDs a, b, c and b failing, a and c are signalled and printed, then the throw below
  // carries b's error alone. An empty list signals nothing and succeeds.
  std::vector<std::exception_ptr> failures;
  for (const auto& id : ids) {
    try {
      client.kill(id, signal);
      printLine(id);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  if (!failures.empty()) throw AggregateError(std::move(failures));
}

}  // namespace ContainerCommands
