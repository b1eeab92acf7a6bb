// `delete` (rm): the named containers, or with --all every non-machine
// container that is not running (running ones too with --force), all at
// once.
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "ContainerCommands/AggregateError.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/TargetSelection.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerDelete::validate() {
  requireIdsOrAll(containerIds, all, "ID(s)");
}

void Application::ContainerDelete::run() {
  const ContainerAPIClient::ContainerClient client;
  std::vector<std::string> ids;
  if (all) {
    for (const auto& snapshot : client.list(ContainerResource::ContainerListFilters::all.withoutMachines()))
      if (force || snapshot.status != ContainerResource::RuntimeStatus::running) ids.push_back(snapshot.id());
  } else {
    const std::set<std::string> unique(containerIds.begin(), containerIds.end());
    ids.assign(unique.begin(), unique.end());
  }

  std::mutex mutex;
  std::vector<std::exception_ptr> failures;
  {
    std::vector<std::jthread> deletions;
    for (const auto& id : ids)
      deletions.emplace_back([&, id] {
        try {
          client.delete_(id, force);
          const std::string line = id + "\n";
          std::lock_guard lock(mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        } catch (...) {
          std::lock_guard lock(mutex);
          failures.push_back(std::current_exception());
        }
      });
  }
  if (!failures.empty()) throw AggregateError(std::move(failures));
}

}  // namespace ContainerCommands
