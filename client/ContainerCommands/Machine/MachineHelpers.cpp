/*
 * Boots machines and finishes their first-time set-up, picks the machine a command acts on, and
 * prints result lines. bootMachine asks the service to boot and returns at once when the snapshot
 * says the machine is initialized; otherwise setUpUser runs the init program inside the machine's
 * container. A failure there travels back through bootMachine, which stops the machine before
 * passing it on. TerminalRestore guards the terminal while such a process runs.
 */
#include "ContainerCommands/Machine/MachineHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "ContainerResource/ManagedResource.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "Services/MachineAPIService/Client/MachineBundle.h"
#include "VantrelError/VantrelError.h"

namespace ContainerCommands {

using MachineAPIClient::MachineBundle;
using MachineAPIClient::MachineClient;
using MachineAPIClient::MachineSnapshot;
using Code = VantrelError::Code;

namespace {

// Runs the init program as user and group 0 and waits for it. A nonzero exit status becomes an
// exception, which is what makes bootMachine stop the machine.
void setUpUser(const MachineSnapshot& snapshot, spdlog::logger& log, bool interactive) {
  if (!snapshot.containerId)
    throw VantrelError(Code::invalidState, "container machine is running but has no container ID");
  auto io = ContainerAPIClient::ProcessIO::create(interactive, interactive, !interactive);
  // Declared after io, so it is destroyed first, while the object it refers to still exists.
  const TerminalRestore restore(io);
  const ContainerResource::ProcessConfiguration process(
      machineInitPath(), {"-u"}, snapshot.configuration.processEnvironment(), "/", interactive,
      ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {});
  const ContainerAPIClient::ContainerClient containers;
  auto created = containers.createProcess(*snapshot.containerId, ContainerResource::generateLowercaseUUID(),
                                          process, io.stdio());
  if (io.handleProcess(created, log) != 0)
    throw VantrelError(Code::invalidState, "container machine failed to create user");
}

}  // namespace

void printLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string machineInitPath() {
  return "/" + std::string(MachineBundle::sbinDirectory) + "/" + std::string(MachineBundle::initFile);
}

MachineSnapshot bootMachine(const std::optional<std::string>& id, const MachineClient& client,
                            spdlog::logger& log, bool interactive) {
  std::map<std::string, std::string> dynamicEnv;
  // An unset variable adds no key; one that is set but empty is still passed.
  if (const char* agent = std::getenv("SSH_AUTH_SOCK")) dynamicEnv["SSH_AUTH_SOCK"] = agent;
  MachineSnapshot snapshot = client.boot(id, dynamicEnv);
  if (snapshot.initialized) return snapshot;
  try {
    setUpUser(snapshot, log, interactive);
  } catch (...) {
    try {
      // Uses the ID from the snapshot, as the caller's may be none. The inner handler swallows a
      // failed stop, so the throw below still carries the set-up error.
      client.stop(snapshot.configuration.id);
    } catch (...) {
      // The set-up's failure is the one to report.
    }
    throw;
  }
  // This is the snapshot taken at boot, not refreshed, so its initialized mark still reads false
  // after a successful set-up.
  return snapshot;
}

std::string resolveMachineId(const std::optional<std::string>& id, const MachineClient& client) {
  if (id) return *id;
  if (auto found = client.getDefault()) return std::move(*found);
  throw VantrelError(Code::invalidArgument, "no container machine specified and no default set");
}

// Nothing may escape from here: an exception leaving a destructor ends the program.
TerminalRestore::~TerminalRestore() {
  if (!io_.console()) return;
  try {
    io_.console()->reset();
  } catch (...) {
    // The process's outcome matters more than a terminal that will not reset.
  }
}

}  // namespace ContainerCommands
