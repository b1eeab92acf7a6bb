/*
 * Builds the description of a guest process from explicit values or from an image's defaults, can
 * attach a terminal to it, and turns it into the OCI record for the guest.
 */
#include "Vantrel/LinuxProcessConfiguration.h"

#include "Vantrel/IO/TerminalIO.h"

namespace Vantrel {

// In the initializers the name in parentheses is the parameter and the one outside is the member,
// so equal names are no conflict.
LinuxProcessConfiguration::LinuxProcessConfiguration(
    std::vector<std::string> arguments, std::vector<std::string> environmentVariables,
    std::string workingDirectory, VantrelOCI::User user, std::vector<LinuxRLimit> rlimits,
    bool noNewPrivileges, LinuxCapabilities capabilities, bool terminal, std::shared_ptr<ReaderStream> stdin,
    std::shared_ptr<Writer> stdout, std::shared_ptr<Writer> stderr)
    : arguments(std::move(arguments)),
      environmentVariables(std::move(environmentVariables)),
      workingDirectory(std::move(workingDirectory)),
      user(std::move(user)),
      rlimits(std::move(rlimits)),
      noNewPrivileges(noNewPrivileges),
      capabilities(std::move(capabilities)),
      terminal(terminal),
      stdin(std::move(stdin)),
      stdout(std::move(stdout)),
      stderr(std::move(stderr)) {}

// Fields not set here, such as capabilities and rlimits, keep the defaults from the header.
LinuxProcessConfiguration::LinuxProcessConfiguration(const VantrelOCI::ImageConfig& config)
    : environmentVariables(config.env.value_or(std::vector<std::string>{})),
      workingDirectory(config.workingDir.value_or("/")) {
  if (config.entrypoint) arguments = *config.entrypoint;
  // Appended, not replacing: entrypoint {"/bin/sh"} with cmd {"-c", "ls"} gives {"/bin/sh", "-c",
  // "ls"}. With neither, arguments stays empty.
  if (config.cmd) arguments.insert(arguments.end(), config.cmd->begin(), config.cmd->end());
  user.username = config.user.value_or("");
}

void LinuxProcessConfiguration::setTerminalIO(const VantrelOS::Terminal& terminal) {
  environmentVariables.push_back("TERM=xterm");
  // From here on no separate stderr may be relayed: LinuxProcess::start() rejects one when the
  // process has a terminal.
  this->terminal = true;
  auto endpoint = std::make_shared<TerminalIO>(terminal);
  stdin = endpoint;
  stdout = endpoint;
}

VantrelOCI::Process LinuxProcessConfiguration::toOCI() const {
  VantrelOCI::Process process;
  process.args = arguments;
  process.cwd = workingDirectory;
  process.env = environmentVariables;
  // No size is recorded, even for a terminal; LinuxProcess::resize() can send one to the running
  // process.
  process.consoleSize = std::nullopt;
  process.selinuxLabel = "";
  process.noNewPrivileges = noNewPrivileges;
  process.commandLine = "";
  process.oomScoreAdj = std::nullopt;
  process.capabilities = capabilities.toOCI();
  process.apparmorProfile = "";
  process.user = user;
  for (const auto& limit : rlimits) process.rlimits.push_back(limit.toOCI());
  process.terminal = terminal;
  return process;
}

}  // namespace Vantrel
