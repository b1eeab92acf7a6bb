/*
 * Gives the command-line parser what it needs for each container command. For every command,
 * configuration() supplies the name, summary and aliases, and declare() hands the command's own
 * fields to the parser, so that run() and validate() find the parsed values there. The quoted key
 * repeats the field's name, and the spelling on the command line is derived from it, as noStream
 * becomes --no-stream. Positional arguments are filled in the order they are declared. Every
 * command also takes the shared logOptions group.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerCommands/OptionValues.h"

namespace ContainerCommands {

using ArgumentParser::ArrayParsing;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

// Both "copy" and "cp" select this command; the commands that leave out .aliases answer to their
// commandName alone.
CommandConfiguration Application::ContainerCopy::configuration() {
  return {.commandName = "copy",
          .abstract = "Copy files/folders between a container and the local filesystem",
          .aliases = {"cp"}};
}

void Application::ContainerCopy::declare(Declarations& d) {
  d.group(logOptions);
  d.argument(source, "source", {.help = "Source path (container:path or local path)"});
  d.argument(destination, "destination", {.help = "Destination path (container:path or local path)"});
}

CommandConfiguration Application::ContainerCreate::configuration() {
  return {.commandName = "create", .abstract = "Create a new container"};
}

void Application::ContainerCreate::declare(Declarations& d) {
  d.group(processFlags, {.title = "Process options"});
  d.group(resourceFlags, {.title = "Resource options"});
  d.group(managementFlags, {.title = "Management options"});
  d.group(registryFlags, {.title = "Registry options"});
  d.group(imageFetchFlags, {.title = "Image fetch options"});
  d.group(logOptions);
  // The image has to be declared before the arguments array, which takes all the words that
  // remain. With "create alpine ls -l", image gets "alpine" and arguments gets "ls" and "-l";
  // captureForPassthrough keeps "-l" from being read as an option of create.
  d.argument(image, "image", {.help = "Image name"});
  d.argument(arguments, "arguments",
             {.help = "Container init process arguments",
              .required = false,
              .parsing = ArrayParsing::captureForPassthrough});
}

CommandConfiguration Application::ContainerDelete::configuration() {
  return {.commandName = "delete", .abstract = "Delete one or more containers", .aliases = {"rm"}};
}

void Application::ContainerDelete::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Delete all containers"});
  d.flag(force, "force",
         {.names = Name::shortAndLong(), .help = "Delete containers even if they are running"});
  d.group(logOptions);
  // Optional for the parser, so that --all can be given without any id.
  d.argument(containerIds, "containerIds", {.help = "Container IDs", .required = false});
}

CommandConfiguration Application::ContainerExec::configuration() {
  return {.commandName = "exec", .abstract = "Run a new command in a running container"};
}

void Application::ContainerExec::declare(Declarations& d) {
  d.group(processFlags, {.title = "Process options"});
  d.group(logOptions);
  d.flag(detach, "detach", {.names = Name::shortAndLong(), .help = "Run the process and detach from it"});
  // Declared ahead of the arguments array, so the first positional word names the container and
  // the rest form the new process's command line.
  d.argument(containerId, "containerId", {.help = "Container ID"});
  // May be empty: the command itself says that a command is missing.
  d.argument(
      arguments, "arguments",
      {.help = "New process arguments", .required = false, .parsing = ArrayParsing::captureForPassthrough});
}

CommandConfiguration Application::ContainerExport::configuration() {
  return {.commandName = "export", .abstract = "Export a container's filesystem as a tar archive"};
}

void Application::ContainerExport::declare(Declarations& d) {
  d.group(logOptions);
  // The value passes through OptionValues::absolutePath before it is stored, so output does not
  // hold the path as typed.
  d.option(output, "output",
           {.names = Name::shortAndLong(),
            .help = "Pathname for the saved container filesystem (defaults to stdout)",
            .completion = ArgumentParser::Completion::file,
            .transform = OptionValues::absolutePath});
  d.argument(id, "id", {.help = "container ID"});
}

CommandConfiguration Application::ContainerInspect::configuration() {
  return {.commandName = "inspect", .abstract = "Display information about one or more containers"};
}

void Application::ContainerInspect::declare(Declarations& d) {
  d.group(logOptions);
  // Keeps the default for .required, unlike delete, kill and stop, because there is no --all here
  // that could stand in for the ids.
  d.argument(containerIds, "containerIds", {.help = "Container IDs to inspect"});
}

CommandConfiguration Application::ContainerKill::configuration() {
  return {.commandName = "kill", .abstract = "Kill or signal one or more running containers"};
}

void Application::ContainerKill::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Kill or signal all running containers"});
  d.option(signal, "signal", {.names = Name::shortAndLong(), .help = "Signal to send to the container(s)"});
  d.group(logOptions);
  // Optional for the same reason as in delete: --all may take the place of the ids.
  d.argument(containerIds, "containerIds", {.help = "Container IDs", .required = false});
}

CommandConfiguration Application::ContainerList::configuration() {
  return {.commandName = "list", .abstract = "List running containers", .aliases = {"ls"}};
}

void Application::ContainerList::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Include containers that are not running"});
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the container ID"});
  d.group(logOptions);
}

CommandConfiguration Application::ContainerLogs::configuration() {
  return {.commandName = "logs", .abstract = "Fetch container logs"};
}

void Application::ContainerLogs::declare(Declarations& d) {
  d.flag(boot, "boot", {.help = "Display the boot log for the container instead of stdio"});
  d.flag(follow, "follow", {.names = Name::shortAndLong(), .help = "Follow log output"});
  // Overriding .names with just the derived short form leaves the option as -n, without a long
  // spelling taken from numLines.
  d.option(
      numLines, "numLines",
      {.names = {Name::derivedShort()},
       .help = "Number of lines to show from the end of the logs. If not provided this will print all of "
               "the logs"});
  d.group(logOptions);
  d.argument(containerId, "containerId", {.help = "Container ID"});
}

CommandConfiguration Application::ContainerRun::configuration() {
  return {.commandName = "run", .abstract = "Run a container"};
}

// Takes the same groups and positional arguments as create, plus progressFlags. An option meant
// for both commands belongs in a shared group; one declared directly here would be missing from
// create.
void Application::ContainerRun::declare(Declarations& d) {
  d.group(processFlags, {.title = "Process options"});
  d.group(resourceFlags, {.title = "Resource options"});
  d.group(managementFlags, {.title = "Management options"});
  d.group(registryFlags, {.title = "Registry options"});
  d.group(progressFlags, {.title = "Progress options"});
  d.group(imageFetchFlags, {.title = "Image fetch options"});
  d.group(logOptions);
  d.argument(image, "image", {.help = "Image name"});
  // Must stay the last positional, as in create, since it captures everything after the image,
  // dashes included.
  d.argument(arguments, "arguments",
             {.help = "Container init process arguments",
              .required = false,
              .parsing = ArrayParsing::captureForPassthrough});
}

CommandConfiguration Application::ContainerStart::configuration() {
  return {.commandName = "start", .abstract = "Start a container"};
}

// run() detaches only when neither flag is set, so -i alone also stays in the foreground and ends
// with the process's status. Either flag makes run() refuse a container that is already running.
void Application::ContainerStart::declare(Declarations& d) {
  d.flag(attach, "attach", {.names = Name::shortAndLong(), .help = "Attach stdout/stderr"});
  d.flag(interactive, "interactive", {.names = Name::shortAndLong(), .help = "Attach stdin"});
  d.group(logOptions);
  d.argument(containerId, "containerId", {.help = "Container ID"});
}

CommandConfiguration Application::ContainerStats::configuration() {
  return {.commandName = "stats", .abstract = "Display resource usage statistics for containers"};
}

void Application::ContainerStats::declare(Declarations& d) {
  // An empty list makes run() choose the running containers. Named ones must exist in some state,
  // but those not running are left out of the reading.
  d.argument(containers, "containers",
             {.help = "Container ID or name (optional, shows all running containers if not specified)",
              .required = false});
  d.option(format, "format", {.help = "Format of the output"});
  // Matters only for the table format, because the other formats take a single reading anyway.
  d.flag(noStream, "noStream", {.help = "Disable streaming stats and only pull the first result"});
  d.group(logOptions);
}

CommandConfiguration Application::ContainerStop::configuration() {
  return {.commandName = "stop", .abstract = "Stop one or more running containers"};
}

// The signal and time values are combined into one ContainerStopOptions, which run() applies to
// every chosen container.
void Application::ContainerStop::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Stop all running containers"});
  d.option(signal, "signal", {.names = Name::shortAndLong(), .help = "Signal to send to the containers"});
  d.option(time, "time",
           {.names = Name::shortAndLong(), .help = "Seconds to wait before killing the containers"});
  d.group(logOptions);
  // Left optional here because the parser cannot express the rule; validate() then demands either
  // ids or --all and rejects both together.
  d.argument(containerIds, "containerIds", {.help = "Container IDs", .required = false});
}

CommandConfiguration Application::ContainerPrune::configuration() {
  return {.commandName = "prune", .abstract = "Remove all stopped containers"};
}

// Has no positional argument and no --all flag, so a user cannot narrow or widen the choice of
// containers from the command line.
void Application::ContainerPrune::declare(Declarations& d) {
  d.group(logOptions);
}

}  // namespace ContainerCommands
