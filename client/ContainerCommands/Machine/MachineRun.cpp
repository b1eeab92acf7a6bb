// `machine run [command...]`: a command, or the user's login shell, in the
// machine (booted first when needed), by default as the machine's user, the
// host user it was made for. Attached, the tool ends with the process's
// exit status; the host terminal is restored on every way out.
#include <pwd.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerResource/ManagedResource.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "Services/ContainerAPIService/Client/SignalThreshold.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

namespace fs = std::filesystem;
using ContainerAPIClient::Parser;
using ContainerResource::ProcessConfiguration;
using MachineAPIClient::MachineSnapshot;

namespace {

constexpr const char* basePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

fs::path hostHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// Whether `path` is `base` or lies below it, compared component by component.
bool isWithin(const fs::path& path, const fs::path& base) {
  auto inner = path.begin();
  for (auto outer = base.begin(); outer != base.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

}  // namespace

std::string Application::MachineRun::getWorkingDirectory(const MachineSnapshot& snapshot,
                                                         const ProcessConfiguration::User& user) const {
  if (processFlags.cwd) return *processFlags.cwd;
  const auto& machineUser = snapshot.configuration.userSetup;
  std::string directory = "/";
  if (user == ProcessConfiguration::User::id(machineUser.uid, machineUser.gid))
    directory = snapshot.configuration.home();
  if (snapshot.bootConfig.homeMount() != ContainerPersistence::MachineConfig::HomeMountOption::none) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (!error && isWithin(current.lexically_normal(), hostHome().lexically_normal()))
      return current.lexically_normal().string();
  }
  return directory;
}

void Application::MachineRun::run() {
  const MachineAPIClient::MachineClient client;
  const ContainerAPIClient::ContainerClient containers;
  // A first boot's user set-up shares the caller's terminal; without one (a
  // script, a pipe) it runs unattached, as at create, instead of failing to
  // take a terminal that is not there.
  const auto snapshot = bootMachine(name, client, *spdlog::default_logger(), ::isatty(STDIN_FILENO) == 1);
  if (!snapshot.containerId)
    throw VantrelError(VantrelError::Code::invalidState,
                       "container machine is running but has no container ID");

  std::vector<std::string> processArguments{"-s"};
  bool terminal = true;
  bool interactive = true;
  if (executable) {
    processArguments.push_back(*executable);
    processArguments.insert(processArguments.end(), arguments.begin(), arguments.end());
    terminal = processFlags.tty;
    interactive = processFlags.interactive;
  }
  const auto& machineUser = snapshot.configuration.userSetup;
  const auto defaultUser = root || ::getuid() == 0
                               ? ProcessConfiguration::User::id(0, 0)
                               : ProcessConfiguration::User::id(machineUser.uid, machineUser.gid);
  auto [user, groups] = Parser::user(processFlags.user, processFlags.uid, processFlags.gid, defaultUser);
  std::string workingDirectory = getWorkingDirectory(snapshot, user);
  auto environment = Parser::allEnv({basePath}, processFlags.envFile, processFlags.env);
  const ProcessConfiguration process(machineInitPath(), processArguments, std::move(environment),
                                     std::move(workingDirectory), terminal, std::move(user),
                                     std::move(groups), {});

  auto io = ContainerAPIClient::ProcessIO::create(terminal, interactive, detach);
  const TerminalRestore restore(io);
  auto created = containers.createProcess(*snapshot.containerId, ContainerResource::generateLowercaseUUID(),
                                          process, io.stdio());
  std::optional<ContainerAPIClient::SignalThreshold> threshold;
  if (!terminal) {
    threshold.emplace(3, std::vector<std::int32_t>{SIGINT, SIGTERM});
    threshold->start([] {
      std::fputs("Received 3 SIGINT/SIGTERM's, forcefully exiting.\n", stdout);
      std::fflush(stdout);
      std::_Exit(1);
    });
  }
  if (detach) {
    created.start();
    io.closeAfterStart();
    printLine(snapshot.configuration.id);
    return;
  }
  throw ArgumentParser::ExitCode(io.handleProcess(created, *spdlog::default_logger()));
}

}  // namespace ContainerCommands
