/*
 * Describes the `machine` command group to the argument parser. For each command, configuration()
 * returns the name, help text and aliases, and declare() registers the command's fields as
 * options, flags, arguments or shared groups. The group's own configuration lists the subcommands,
 * which ties the separate descriptions into one tree. Nothing here carries out a command.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Machine/MachineCommands.h"
#include "ContainerPersistence/MachineConfig.h"

namespace ContainerCommands {

using ArgumentParser::ArrayParsing;
using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

namespace {

// These samples depend on the declarations below: `-n my-machine` needs the short form of name in
// run and set, while stop and delete take the machine as a plain argument. Adjacent literals join
// into one text, so each line but the last carries its own line feed.
constexpr const char* examples =
    "EXAMPLES:\n"
    "  List available images and create a container machine:\n"
    "    $ container machine create alpine:3.22 --name my-machine\n"
    "\n"
    "  Run commands in the container machine:\n"
    "    $ container machine run -n my-machine uname\n"
    "    $ container machine run -n my-machine -- cat /proc/cpuinfo\n"
    "\n"
    "  Change the container machine configuration (takes effect after restart):\n"
    "    $ container machine set -n my-machine cpus=4 memory=8G home-mount=ro\n"
    "    $ container machine stop my-machine\n"
    "    $ container machine run -n my-machine -- nproc\n"
    "\n"
    "  Stop and delete the container machine:\n"
    "    $ container machine stop my-machine\n"
    "    $ container machine delete my-machine";

// Shared by inspect, run and set. The logs and stop commands word the same rule in their own
// texts, so a change here does not reach them.
constexpr const char* machineIdOrDefault = "Container machine ID (uses default if not specified)";
constexpr const char* lastLinesHelp =
    "Number of lines to show from the end of the logs. If not provided this will print all of the logs";

}  // namespace

// A new subcommand needs an entry in this list besides its own two methods. The aliases of group
// and subcommand combine, so `container m ls` means `container machine list`. Designated
// initializers must follow the member order of CommandConfiguration.
CommandConfiguration Application::MachineCommand::configuration() {
  return {.commandName = "machine",
          .abstract = "Manage container machines",
          .discussion = examples,
          .subcommands = {command<MachineCreate>(), command<MachineDelete>(), command<MachineInspect>(),
                          command<MachineList>(), command<MachineLogs>(), command<MachineRun>(),
                          command<MachineSet>(), command<MachineSetDefault>(), command<MachineStop>()},
          .aliases = {"m"}};
}

// The subcommands below each declare their log options as well, so the group's declaration is not
// the only place to change.
void Application::MachineCommand::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::MachineCreate::configuration() {
  return {.commandName = "create", .abstract = "Create a new container machine and boot it"};
}

// The text beside each field is the name given to the parser; renaming the C++ field alone leaves
// that text as it was. The defaults quoted in the help, such as "rw" for homeMount, are only words
// here: no default value is passed along, so these texts must be kept in step with the code that
// applies them.
void Application::MachineCreate::declare(Declarations& d) {
  d.group(managementFlags, {.title = "Management options"});
  d.group(registryFlags, {.title = "Registry options"});
  d.group(progressFlags, {.title = "Progress options"});
  d.group(imageFetchFlags, {.title = "Image fetch options"});
  d.group(logOptions);
  // Asks for a short form as well as the long one; the options after it name no forms and get the
  // parser's usual spelling.
  d.option(name, "name", {.names = Name::shortAndLong(), .help = "Name for the container machine"});
  d.flag(setDefault, "setDefault", {.help = "Set this container machine as the default"});
  d.flag(noBoot, "noBoot", {.help = "Create the container machine without booting it"});
  d.option(cpus, "cpus", {.help = "Number of virtual CPUs"});
  d.option(memory, "memory", {.help = "Memory allocation (e.g., 2G, 8G). Default: half of system memory"});
  d.option(homeMount, "homeMount",
           {.help = "User's home directory mount option (ro, rw, none). Default: rw"});
  d.flag(virtualization, "virtualization",
         {.help = "Enable nested virtualization (requires Veduv Silicon M3+ and macOS 15+ and kernel with "
                  "CONFIG_KVM=y)"});
  d.option(kernel, "kernel", {.help = "Path to a custom kernel binary (e.g. vmlinux)."});
  d.argument(image, "image", {.help = "Container image reference (e.g., alpine:3.22)"});
}

CommandConfiguration Application::MachineDelete::configuration() {
  return {.commandName = "delete", .abstract = "Delete a container machine", .aliases = {"rm"}};
}

// The progress options are declared hidden here and in stop, whereas create lists them under a
// title. The id help offers no default machine, unlike that of inspect and stop.
void Application::MachineDelete::declare(Declarations& d) {
  d.group(logOptions);
  d.group(progressFlags, {.hidden = true});
  d.argument(id, "id", {.help = "Container machine ID"});
}

CommandConfiguration Application::MachineInspect::configuration() {
  return {.commandName = "inspect", .abstract = "Display detailed information about a container machine"};
}

void Application::MachineInspect::declare(Declarations& d) {
  d.group(logOptions);
  d.argument(id, "id", {.help = machineIdOrDefault});
}

CommandConfiguration Application::MachineList::configuration() {
  return {.commandName = "list", .abstract = "List container machines", .aliases = {"ls"}};
}

void Application::MachineList::declare(Declarations& d) {
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the container machine ID"});
  d.group(logOptions);
}

CommandConfiguration Application::MachineLogs::configuration() {
  return {.commandName = "logs", .abstract = "Fetch container machine logs"};
}

void Application::MachineLogs::declare(Declarations& d) {
  d.flag(boot, "boot", {.help = "Display the boot log for the container machine instead of stdio"});
  d.flag(follow, "follow", {.names = Name::shortAndLong(), .help = "Follow log output"});
  // Only the derived short form is listed, so the long one is not asked for. The machine is a
  // plain argument in this command, which leaves no name option for that short form to clash with,
  // as there would be in run or set.
  d.option(numLines, "numLines", {.names = {Name::derivedShort()}, .help = lastLinesHelp});
  d.group(logOptions);
  d.argument(id, "id", {.help = "Machine VM ID (uses default if not specified)"});
}

CommandConfiguration Application::MachineRun::configuration() {
  return {.commandName = "run",
          .abstract =
              "Run a command or interactive shell in a container machine, booting the container "
              "machine if necessary"};
}

void Application::MachineRun::declare(Declarations& d) {
  d.group(logOptions);
  d.group(processFlags, {.title = "Process options"});
  d.option(name, "name", {.names = Name::shortAndLong(), .help = machineIdOrDefault});
  d.flag(detach, "detach",
         {.names = Name::shortAndLong(), .help = "Run a process in a container machine and detach from it"});
  d.flag(root, "root", {.help = "Run as root instead of matching host user"});
  // The command line is taken in two parts, with the executable declared ahead of its arguments:
  // in `run -n my-machine -- cat /proc/cpuinfo`, "cat" goes to executable and "/proc/cpuinfo" to
  // arguments.
  d.argument(executable, "executable", {.help = "Command to run (default: login shell)"});
  // The passthrough mode is set on this argument alone, for words that belong to the inner command
  // and not to run. It is not required, since a command such as `uname` may stand by itself.
  d.argument(
      arguments, "arguments",
      {.help = "Command arguments", .required = false, .parsing = ArrayParsing::captureForPassthrough});
}

CommandConfiguration Application::MachineSet::configuration() {
  return {.commandName = "set", .abstract = "Set container machine configuration values"};
}

void Application::MachineSet::declare(Declarations& d) {
  d.group(logOptions);
  d.option(name, "name", {.names = Name::shortAndLong(), .help = machineIdOrDefault});
  // Takes the settings as raw texts, three of them in `cpus=4 memory=8G home-mount=ro`; nothing
  // here splits or checks them. The help on the settings comes from MachineConfig, so a new key is
  // described there. With required off, a command line without settings gets past the parser.
  d.argument(rawArgs, "rawArgs",
             {.valueName = "setting",
              .help = "Configuration values",
              .discussion = ContainerPersistence::MachineConfig::helpText(),
              .required = false});
}

CommandConfiguration Application::MachineSetDefault::configuration() {
  return {.commandName = "set-default", .abstract = "Set the default container machine"};
}

// The machine is a plain argument here, not a name option as in set, and its help promises no
// fallback to the current default.
void Application::MachineSetDefault::declare(Declarations& d) {
  d.group(logOptions);
  d.argument(id, "id", {.help = "Container machine ID"});
}

CommandConfiguration Application::MachineStop::configuration() {
  return {.commandName = "stop", .abstract = "Stop a running container machine"};
}

// Follows delete in its groups, but the id help says that the default machine is used when none is
// given.
void Application::MachineStop::declare(Declarations& d) {
  d.group(logOptions);
  d.group(progressFlags, {.hidden = true});
  d.argument(id, "id", {.help = "container machine ID (uses default if not specified)"});
}

}  // namespace ContainerCommands
