// `prune`: every stopped non-machine container, one after the other; a
// container that cannot be measured or deleted is logged and skipped.
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/Output/ByteCount.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

void Application::ContainerPrune::run() {
  const ContainerAPIClient::ContainerClient client;
  auto logger = log();
  const ContainerResource::ContainerListFilters stopped({}, ContainerResource::RuntimeStatus::stopped, {});
  std::uint64_t reclaimed = 0;
  std::vector<std::string> pruned;
  for (const auto& snapshot : client.list(stopped.withoutMachines())) {
    try {
      // Measured before the delete, while the container still exists; if measuring throws, the
      // delete is skipped too.
      const std::uint64_t size = client.diskUsage(snapshot.id());
      // Not forced, so a container started since the listing is not taken down with the stopped
      // ones.
      client.delete_(snapshot.id(), false);
      pruned.push_back(snapshot.id());
      // Counted only once the delete has succeeded: if two containers of 10 and 20 bytes are tried
      // and the second delete fails, the total is 10. Such failures are logged and do not make the
      // command throw.
      reclaimed += size;
    } catch (...) {
      logger.error(
          "failed to prune container",
          ContainerLog::Metadata{{"id", snapshot.id()}, {"error", describeError(std::current_exception())}});
    }
  }
  for (const auto& id : pruned) printLine(id);
  logger.info("Reclaimed " + formatByteCount(reclaimed) + " in disk space");
}

}  // namespace ContainerCommands
