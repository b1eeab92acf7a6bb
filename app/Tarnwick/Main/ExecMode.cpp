/*
 * Runs a command in a running container and ends the program with its status. run fetches the
 * container, derives the new process from the container's initial one, sets up ProcessIO, then
 * creates the process and lets ProcessIO handle it until a status comes back. Once ProcessIO
 * exists, restoreHost must come before each exit.
 */
#include "Tarnwick/Main/ExecMode.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "ContainerResource/ManagedResource.h"
#include "ContainerResource/RuntimeStatus.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "Tarnwick/Main/ModeOutput.h"
#include "Tarnwick/Main/ModeTask.h"

namespace {

using ContainerAPIClient::ProcessIO;

// The host terminal (and standard input's flags) as they were before the
// process; a failure to put them back cannot be reported any better than
// the line that follows.
void restoreHost(ProcessIO& io) {
  try {
    io.close();
  } catch (...) {
    // If close throws, the console, when there is one, is still reset by itself.
    if (io.console()) io.console()->tryReset();
  }
}

}  // namespace

void ExecMode::runBlocking(const std::string& containerID,
                           const std::optional<std::vector<std::string>>& argv) {
  Modes::runBlocking([containerID, argv] { run(containerID, argv); });
}

void ExecMode::run(const std::string& containerID, const std::optional<std::vector<std::string>>& argv) {
  const ContainerAPIClient::ContainerClient client;
  std::optional<ContainerResource::ContainerSnapshot> fetched;
  try {
    fetched = client.get(containerID);
  } catch (...) {
    Modes::fail("exec", std::current_exception());
  }
  const auto& container = *fetched;
  if (container.status != ContainerResource::RuntimeStatus::running) {
    Modes::writeStandardError("container " + containerID + " is not running\n");
    Modes::exitProcess(1);
  }

  // Only standard input decides: with input from a pipe or file the process gets no terminal and
  // no added TERM.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  // Starts from a copy of the container's initial process, so whatever is not replaced below, such
  // as its environment, carries over.
  auto process = container.configuration.initProcess;
  if (argv && !argv->empty()) {
    process.executable = argv->front();
    process.arguments.assign(argv->begin() + 1, argv->end());
  } else {
    process.executable = "/bin/sh";
    process.arguments.clear();
  }
  if (tty) process.environment.push_back("TERM=xterm-256color");
  process.terminal = tty;

  std::optional<ProcessIO> io;
  try {
    io.emplace(ProcessIO::create(tty, true, false));
  } catch (...) {
    Modes::fail("exec", std::current_exception());
  }
  std::int32_t status = 0;
  try {
    auto created =
        client.createProcess(containerID, ContainerResource::generateLowercaseUUID(), process, io->stdio());
    status = io->handleProcess(created, *spdlog::default_logger());
  } catch (...) {
    const auto error = std::current_exception();
    // Restoring comes before the report because ending the process does not unwind the stack, so
    // io's destructor cannot be counted on to do it.
    restoreHost(*io);
    Modes::fail("exec", error);
  }
  restoreHost(*io);
  Modes::exitProcess(status);
}
