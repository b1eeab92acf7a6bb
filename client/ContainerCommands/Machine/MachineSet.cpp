// `machine set key=value...`: new boot settings for a machine, applied at its
// next boot.
#include <unistd.h>

#include <map>

#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerCommands/Machine/MachineHelpers.h"
#include "ContainerPersistence/MemorySize.h"
#include "VantrelError/VantrelError.h"
#include "sandbox/BootLoader.h"

namespace ContainerCommands {

using Code = VantrelError::Code;

// Validates all the words before storing the new configuration, so a bad one leaves the machine's
// settings as they were.
void Application::MachineSet::run() {
  if (rawArgs.empty())
    throw VantrelError(Code::invalidArgument,
                       "expected at least one configuration value (e.g., machine set cpus=4)");
  const MachineAPIClient::MachineClient client;
  const std::string id = resolveMachineId(name, client);
  const auto snapshot = client.inspect(id);

  std::map<std::string, std::string> settings;
  for (const std::string& word : rawArgs) {
    // Splits at the first equals sign: "kernel=/a=b" gives the value "/a=b", and "cpus=" gives an
    // empty one.
    const auto equals = word.find('=');
    if (equals == std::string::npos)
      throw VantrelError(Code::invalidArgument,
                         "invalid argument format '" + word + "'. Expected 'key=value'");
    // A repeated key keeps its last value, so "cpus=2 cpus=4" sets 4.
    settings.insert_or_assign(word.substr(0, equals), word.substr(equals + 1));
  }
  if (const auto found = settings.find("virtualization");
      found != settings.end() &&
      ContainerPersistence::Parsers::parseBool(found->second) == std::optional(true) &&
      !sandbox::VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
    throw VantrelError(
        Code::unsupported,
        "nested virtualization is not supported on this host (requires Veduv Silicon M3+ and macOS "
        "15+)");
  // An empty value skips the path check and is passed on as it is.
  if (const auto found = settings.find("kernel"); found != settings.end() && !found->second.empty())
    found->second = ContainerPersistence::MachineConfig::validateKernelPath(found->second).string();

  client.setConfig(id, snapshot.bootConfig.with(settings));
  // The status was read before the change was stored.
  if (snapshot.status == ContainerResource::RuntimeStatus::running) {
    const std::string note = "Note: Changes will take effect after stopping and restarting '" + id + "'.\n";
    // Goes to standard error so that standard output carries just the ID. The result is ignored
    // because the settings are already stored, and a lost note should not fail the command.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, note.data(), note.size());
  }
  printLine(id);
}

}  // namespace ContainerCommands
