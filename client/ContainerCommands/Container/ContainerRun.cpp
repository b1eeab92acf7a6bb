// `run`: create a container, start its init process, and either leave it
// running (--detach, printing the id) or stay attached and end with the
// process's exit status. Any failure after the container was created deletes
// it again; the host terminal is restored on every way out.
#include <spdlog/spdlog.h>

#include <optional>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/ContainerLaunch.h"
#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerCommands/ProgressOption.h"
#include "ContainerLog/StepTimes.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ProcessIO;
using ContainerAPIClient::Utility;

void Application::ContainerRun::run() {
  auto logger = log();
  ContainerLog::StepTimes times(logger, "run");
  const auto systemConfig = loadContainerSystemConfig();
  times.mark("system configuration");
  const std::string id = Utility::createContainerID(managementFlags.name);
  CommandProgress progress(makeConfig(progressFlags, {.description = "",
                                                      .itemsName = "it",
                                                      .showTasks = true,
                                                      .showItems = true,
                                                      .showSpeed = true,
                                                      .ignoreSmallSize = true,
                                                      .totalTasks = 6}));
  checkContainerId(id);

  const ContainerAPIClient::ContainerClient client;
  bool taken = false;
  try {
    client.get(id);
    taken = true;
  } catch (...) {
    // Not found, or the lookup failed: the create request has the last word.
  }
  if (taken) throw VantrelError(VantrelError::Code::exists, "container with id " + id + " already exists");
  times.mark("lookup");

  const auto creation = Utility::containerConfigFromFlags(id, image, arguments, processFlags, managementFlags,
                                                          resourceFlags, registryFlags, imageFetchFlags,
                                                          systemConfig, progress.handler(), logger);
  times.mark("configuration");
  progress.bar().setDescription("Starting container");
  client.create(creation.configuration,
                ContainerResource::ContainerCreateOptions(managementFlags.remove, std::nullopt),
                creation.kernel, creation.initImage);
  times.mark("create");

  const bool detach = managementFlags.detach;
  std::optional<ProcessIO> io;
  std::int32_t status = 0;
  try {
    io.emplace(ProcessIO::create(processFlags.tty, processFlags.interactive, detach));
    const TerminalRestore restore(*io);
    auto process = client.bootstrap(id, io->stdio(), dynamicEnvironment());
    times.mark("bootstrap");
    progress.finish();
    if (!managementFlags.cidfile.empty()) writeContainerIdFile(managementFlags.cidfile, id);
    if (detach) {
      process.start();
      io->closeAfterStart();
      printLine(id);
      return;
    }
    // Interrupts are the process's now (and the guard's), not the end of the command.
    restoreDefaultSignalDispositions();
    if (!processFlags.tty) exitOnThirdInterrupt(logger);
    status = io->handleProcess(process, *spdlog::default_logger());
    times.mark("process");
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      try {
        client.delete_(id, false);
      } catch (...) {
        // Bootstrapped, the container counts as running and a plain delete
        // is refused; it is still this command's own, made moments ago.
        client.delete_(id, true);
      }
    } catch (...) {
      // The failure that brought us here is the one to report.
      logger.debug("failed to delete the container",
                   ContainerLog::Metadata{{"id", id}, {"error", describeError(std::current_exception())}});
    }
    progress.finish();
    rethrowWithPrefix(failure, "failed to run container: ");
  }
  throw ArgumentParser::ExitCode(status);
}

}  // namespace ContainerCommands
