/*
 * Describes the `volume` group and its commands to the argument parser. For each command,
 * configuration() gives the name, summary and aliases it is found and listed by, while declare()
 * ties its member variables to options, flags and positional arguments. The group's configuration
 * names the command types, which is how the parser gets from `volume` to one of them. The members
 * and their initial values are in the header, and the work is done in each command's run(), not
 * here.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Volume/VolumeCommands.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

CommandConfiguration Application::VolumeCommand::configuration() {
  // A command type missing from `.subcommands` cannot be reached, even if it is otherwise
  // complete. Aliases combine: `v rm` means the same as `volume delete`.
  return {.commandName = "volume",
          .abstract = "Manage container volumes",
          .subcommands = {command<VolumeCreate>(), command<VolumeDelete>(), command<VolumeList>(),
                          command<VolumeInspect>(), command<VolumePrune>()},
          .aliases = {"v"}};
}

void Application::VolumeCommand::declare(Declarations& d) {
  // Each command here adds this group for itself, the parent included; a new command has to do the
  // same to take the log options.
  d.group(logOptions);
}

CommandConfiguration Application::VolumeCommand::VolumeCreate::configuration() {
  return {.commandName = "create", .abstract = "Create a new volume"};
}

void Application::VolumeCommand::VolumeCreate::declare(Declarations& d) {
  // The names are spelled out because the members are plural or named differently: `labels` is
  // filled by `--label` and `driverOpts` by `--opt`.
  d.option(labels, "labels", {.names = {"--label"}, .help = "Set metadata for a volume"});
  d.option(driverOpts, "driverOpts", {.names = {"--opt"}, .help = "Set driver specific options"});
  // Kept as text, suffix included; no number is made of it here.
  d.option(size, "size",
           {.names = {Name::derivedShort()},
            .help = "Size of the volume in bytes, with optional K, M, G, T, or P suffix"});
  d.group(logOptions);
  d.argument(name, "name", {.help = "Volume name"});
}

CommandConfiguration Application::VolumeCommand::VolumeDelete::configuration() {
  return {.commandName = "delete", .abstract = "Delete one or more volumes", .aliases = {"rm"}};
}

void Application::VolumeCommand::VolumeDelete::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Delete all volumes"});
  d.group(logOptions);
  // Not required, so that `volume delete --all` parses without a name.
  d.argument(names, "names", {.help = "Volume names", .required = false});
}

CommandConfiguration Application::VolumeCommand::VolumeList::configuration() {
  return {.commandName = "list", .abstract = "List volumes", .aliases = {"ls"}};
}

void Application::VolumeCommand::VolumeList::declare(Declarations& d) {
  // Left out, the option leaves the member at its initial value, the table.
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the volume name"});
  d.group(logOptions);
}

CommandConfiguration Application::VolumeCommand::VolumeInspect::configuration() {
  return {.commandName = "inspect", .abstract = "Display information about one or more volumes"};
}

void Application::VolumeCommand::VolumeInspect::declare(Declarations& d) {
  d.group(logOptions);
  // Unlike the names of `volume delete`, these are not marked optional, as no flag here could
  // stand in for them.
  d.argument(names, "names", {.help = "Volumes to inspect"});
}

CommandConfiguration Application::VolumeCommand::VolumePrune::configuration() {
  return {.commandName = "prune", .abstract = "Remove volumes with no container references"};
}

void Application::VolumeCommand::VolumePrune::declare(Declarations& d) {
  d.group(logOptions);
}

}  // namespace ContainerCommands
