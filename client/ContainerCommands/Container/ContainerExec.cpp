// `exec`: one more process in a running container, described by the
// container's init process changed by the process options. Attached by
// default (ending with the process's status), or started and left with -d.
// A failure leaves the container and the process as they are.
#include <spdlog/spdlog.h>

#include <optional>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/Container/ContainerLaunch.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ManagedResource.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using ContainerAPIClient::Parser;
using ContainerAPIClient::ProcessIO;
using Code = VantrelError::Code;

void Application::ensureRunning(const ContainerResource::ContainerSnapshot& container) {
  if (container.status != ContainerResource::RuntimeStatus::running)
    throw VantrelError(Code::invalidState, "container " + container.configuration.id + " is not running");
}

void Application::ContainerExec::run() {
  const ContainerAPIClient::ContainerClient client;
  const auto container = client.get(containerId);
  ensureRunning(container);
  const bool interactive = processFlags.interactive;
  const bool tty = processFlags.tty;
  if (arguments.empty()) throw VantrelError(Code::invalidArgument, "no command specified for exec");

  auto process = container.configuration.initProcess;
  process.executable = arguments.front();
  process.arguments.assign(arguments.begin() + 1, arguments.end());
  process.terminal = tty;
  // Appended, not merged: a variable set again here comes twice, this value last.
  for (auto& entry : Parser::allEnv({}, processFlags.envFile, processFlags.env))
    process.environment.push_back(std::move(entry));
  if (processFlags.cwd) process.workingDirectory = *processFlags.cwd;
  auto [user, groups] = Parser::user(processFlags.user, processFlags.uid, processFlags.gid, process.user);
  process.user = std::move(user);
  process.supplementalGroups.insert(process.supplementalGroups.end(), groups.begin(), groups.end());

  std::optional<ProcessIO> io;
  std::int32_t status = 0;
  try {
    io.emplace(ProcessIO::create(tty, interactive, detach));
    const TerminalRestore restore(*io);
    auto created = client.createProcess(container.id(), ContainerResource::generateLowercaseUUID(), process,
                                        io->stdio());
    if (detach) {
      created.start();
      io->closeAfterStart();
      printLine(containerId);
      return;
    }
    // Interrupts are the process's now (and the guard's), not the end of the command.
    restoreDefaultSignalDispositions();
    if (!tty) exitOnThirdInterrupt(log());
    status = io->handleProcess(created, *spdlog::default_logger());
  } catch (...) {
    rethrowWithPrefix(std::current_exception(), "failed to exec process ");
  }
  throw ArgumentParser::ExitCode(status);
}

}  // namespace ContainerCommands
