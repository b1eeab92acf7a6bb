// What the machine commands share: booting a machine (with its one-time
// user set-up) and choosing the machine when the user names none.
#pragma once

#include <optional>
#include <string>

#include "Services/MachineAPIService/Client/MachineClient.h"

namespace spdlog {
class logger;
}

namespace ContainerAPIClient {
class ProcessIO;
}

namespace ContainerCommands {

// Boots the machine (none: the service's choice), passing SSH_AUTH_SOCK
// when it is set. A machine not yet set up gets its user made by
// "/sbin.machine/init -u" as root, attached to this terminal when
// `interactive`; when that fails the machine is stopped and the failure
// thrown, with the terminal restored.
MachineAPIClient::MachineSnapshot bootMachine(const std::optional<std::string>& id,
                                              const MachineAPIClient::MachineClient& client,
                                              spdlog::logger& log, bool interactive);

// The id given, or else the default machine's; VantrelError invalidArgument
// when there is neither.
std::string resolveMachineId(const std::optional<std::string>& id,
                             const MachineAPIClient::MachineClient& client);

// The text and a line feed on standard output, flushed.
void printLine(const std::string& text);

// "/sbin.machine/init", the init program as the machine sees it.
std::string machineInitPath();

// Puts the caller's terminal back as it was before the process, on every way
// out of the process's life.
class TerminalRestore {
 public:
  explicit TerminalRestore(const ContainerAPIClient::ProcessIO& io) : io_(io) {}
  ~TerminalRestore();
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;

 private:
  const ContainerAPIClient::ProcessIO& io_;
};

}  // namespace ContainerCommands
