/*
 * Binds the command line of `build` to the fields of BuildCommand and supplies the defaults that
 * must be computed at run time. Parsing only stores values here: validate() later resolves `file`
 * into `dockerfile` and the `secret` strings into `secrets`, which is why those two targets are
 * not declared as options. platformSet() and run() then read the rest.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "ContainerCommands/OptionValues.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "VantrelExtras/UUIDText.h"

namespace ContainerCommands {

using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

// These two defaults depend on the host or must be new for each command, so they are set here and
// not in the class. An untagged build thus still has a unique name.
Application::BuildCommand::BuildCommand()
    : arch{{std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue())}},
      targetImageNames{VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower)} {}

CommandConfiguration Application::BuildCommand::configuration() {
  return {.commandName = "build", .abstract = "Build an image from a Dockerfile or Containerfile"};
}

void Application::BuildCommand::declare(Declarations& d) {
  // Each occurrence becomes one inner list, so "amd64,arm64" followed by "arm" is stored as two
  // lists, which platformSet() flattens.
  d.option(arch, "arch",
           {.names = Name::shortAndLong(),
            .valueName = "value",
            .help = "Add the architecture type to the build",
            .transform = OptionValues::commaSeparated});
  d.option(buildArg, "buildArg", {.valueName = "key=val", .help = "Set build-time variables"});
  d.option(cacheIn, "cacheIn", {.valueName = "value", .help = "Cache imports for the build", .hidden = true});
  d.option(cacheOut, "cacheOut",
           {.valueName = "value", .help = "Cache exports for the build", .hidden = true});
  // This and `memory` size the builder container, not the build: connect() passes them on when it
  // starts the builder.
  d.option(cpus, "cpus",
           {.names = Name::shortAndLong(), .help = "Number of CPUs to allocate to the builder container"});
  d.option(file, "file", {.names = Name::shortAndLong(), .valueName = "path", .help = "Path to Dockerfile"});
  d.option(label, "label", {.names = Name::shortAndLong(), .valueName = "key=val", .help = "Set a label"});
  d.option(
      memory, "memory",
      {.names = Name::shortAndLong(),
       .help = "Amount of builder container memory (1MiByte granularity), with optional K, M, G, T, or P "
               "suffix"});
  d.flag(noCache, "noCache", {.help = "Do not use cache"});
  d.option(output, "output",
           {.names = Name::shortAndLong(),
            .valueName = "value",
            .help = "Output configuration for the build (format: type=<oci|tar|local>[,dest=])"});
  d.option(os, "os",
           {.valueName = "value",
            .help = "Add the OS type to the build",
            .transform = OptionValues::commaSeparated});
  // The precedence promised in the help is carried out by platformSet(), not by the parser.
  d.option(
      platform, "platform",
      {.help = "Add the platform to the build (format: os/arch[/variant], takes precedence over --os and "
               "--arch) [environment: CONTAINER_DEFAULT_PLATFORM]",
       .transform = OptionValues::commaSeparated});
  d.option(progress, "progress", {.valueName = "type", .help = "Progress type (format: auto|plain|tty)"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Suppress build output"});
  d.option(secret, "secret",
           {.valueName = "id=key,...",
            .help = "Set build-time secrets (format: id=<key>[,env=<ENV_VAR>|,src=<local/path>])"});
  d.option(
      ssh, "ssh",
      {.valueName = "default", .help = "Forward SSH agent authentication to the build (format: default)"});
  // The flags are spelled out because they differ from the field's name.
  d.option(targetImageNames, "targetImageNames",
           {.names = {"-t", "--tag"}, .valueName = "name", .help = "Name for the built image"});
  d.option(target, "target", {.valueName = "stage", .help = "Set the target build stage"});
  d.option(vsockPort, "vsockPort", {.valueName = "port", .help = "Builder shim vsock port"});
  d.group(logOptions);
  // The DNS values go to the builder container when connect() starts it.
  d.group(dns);
  // When omitted, the field keeps its default, the current directory.
  d.argument(contextDir, "contextDir", {.help = "Build directory", .required = false});
  d.flag(pull, "pull", {.help = "Pull latest image"});
}

}  // namespace ContainerCommands
