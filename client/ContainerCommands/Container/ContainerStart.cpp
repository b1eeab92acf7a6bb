// `start`: a container that exists, in the background (printing the id as
// typed) or attached with -a/-i (ending with the init process's status). A
// failure once the process's streams exist asks the platform to stop it.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/ContainerLaunch.h"
#include "ContainerCommands/Image/CommandProgress.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::ProcessIO;
using ContainerResource::RuntimeStatus;
using TerminalProgress::ProgressConfig;
using Code = VantrelError::Code;

namespace {

ProgressConfig startingProgress() {
  ProgressConfig::Parameters p;
  p.terminal = STDERR_FILENO;
  p.description = "Starting container";
  p.itemsName = "it";
  p.showSpinner = true;
  p.showTasks = false;
  p.showDescription = true;
  p.showPercent = true;
  p.showProgressBar = false;
  p.showItems = false;
  p.showSize = true;
  p.showSpeed = true;
  p.showTime = true;
  p.ignoreSmallSize = false;
  p.width = 120;
  p.clearOnFinish = true;
  p.disableProgressUpdates = false;
  p.outputMode = ProgressConfig::OutputMode::ansi;
  return ProgressConfig(std::move(p));
}

}  // namespace

void Application::ContainerStart::run() {
  CommandProgress progress(startingProgress());
  const bool detach = !attach && !interactive;

  const ContainerAPIClient::ContainerClient client;
  const auto container = client.get(containerId);
  if (container.status == RuntimeStatus::running) {
    if (!detach) {
      progress.finish();
      throw VantrelError(Code::invalidArgument,
                         "attach is currently unsupported on already running containers");
    }
    printLine(containerId);
    progress.finish();
    return;
  }
  for (const auto& mount : container.configuration.mounts) {
    if (!mount.isVirtiofs()) continue;
    std::error_code error;
    if (!std::filesystem::exists(mount.source, error))
      throw VantrelError(Code::invalidState, "mount source path '" + mount.source + "' does not exist");
  }

  const std::string& id = container.id();
  std::optional<ProcessIO> io;
  std::int32_t status = 0;
  try {
    io.emplace(ProcessIO::create(container.configuration.initProcess.terminal, interactive, detach));
    const TerminalRestore restore(*io);
    auto process = client.bootstrap(id, io->stdio(), dynamicEnvironment());
    progress.finish();
    if (detach) {
      process.start();
      io->closeAfterStart();
      printLine(containerId);
      return;
    }
    // Interrupts are the process's now (and the guard's), not the end of the command.
    restoreDefaultSignalDispositions();
    status = io->handleProcess(process, *spdlog::default_logger());
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      client.stop(id, ContainerResource::ContainerStopOptions::default_);
    } catch (...) {
      // The failure that brought us here is the one to report.
    }
    progress.finish();
    rethrowWithPrefix(failure, "failed to start container: ");
  }
  throw ArgumentParser::ExitCode(status);
}

}  // namespace ContainerCommands
