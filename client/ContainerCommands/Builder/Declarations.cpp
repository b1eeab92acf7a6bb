/*
 * Describes the builder command group to the argument parser. Each configuration() gives a
 * command's name and help text, and each declare() binds options to the fields that the command's
 * run() reads later, so an option without a declaration here leaves its field at the default.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Builder/BuilderCommands.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

CommandConfiguration Application::BuilderCommand::configuration() {
  return {.commandName = "builder",
          .abstract = "Manage an image builder instance",
          .subcommands = {command<BuilderStart>(), command<BuilderStatus>(), command<BuilderStop>(),
                          command<BuilderDelete>()}};
}

void Application::BuilderCommand::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::BuilderStart::configuration() {
  return {.commandName = "start", .abstract = "Start the builder container"};
}

void Application::BuilderStart::declare(Declarations& d) {
  d.option(cpus, "cpus",
           {.names = Name::shortAndLong(), .help = "Number of CPUs to allocate to the builder container"});
  // Kept as text here; start() hands it to Parser::resources together with the configured default.
  d.option(
      memory, "memory",
      {.names = Name::shortAndLong(),
       .help = "Amount of builder container memory (1MiByte granularity), with optional K, M, G, T, or P "
               "suffix"});
  // Supplies the nameservers, domain, search domains and options that run() passes on to start().
  d.group(dns);
  d.group(logOptions);
}

CommandConfiguration Application::BuilderStatus::configuration() {
  return {.commandName = "status", .abstract = "Display the builder container status"};
}

void Application::BuilderStatus::declare(Declarations& d) {
  d.option(format, "format", {.help = "Format of the output"});
  // With the table format, quiet also suppresses the ID of a builder that is not running.
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the container ID"});
  d.group(logOptions);
}

CommandConfiguration Application::BuilderStop::configuration() {
  return {.commandName = "stop", .abstract = "Stop the builder container"};
}

void Application::BuilderStop::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::BuilderDelete::configuration() {
  return {.commandName = "delete", .abstract = "Delete the builder container", .aliases = {"rm"}};
}

void Application::BuilderDelete::declare(Declarations& d) {
  // Without this flag, run() refuses any builder whose status is not stopped.
  d.flag(force, "force", {.names = Name::shortAndLong(), .help = "Delete the builder even if it is running"});
  d.group(logOptions);
}

}  // namespace ContainerCommands
