/*
 * Describes the registry commands to the argument parser. For each command configuration() gives
 * its name, help and place in the tree, while declare() hands over the fields that its run() later
 * reads. The group lists the three subcommands by type, and every command includes the log
 * options.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Registry/RegistryCommands.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

CommandConfiguration Application::RegistryCommand::configuration() {
  // Designated initializers must follow the order of the struct's members, so new entries cannot
  // go just anywhere.
  return {.commandName = "registry",
          .abstract = "Manage registry logins",
          .subcommands = {command<RegistryLogin>(), command<RegistryLogout>(), command<RegistryList>()},
          .aliases = {"r"}};
}

void Application::RegistryCommand::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::RegistryLogin::configuration() {
  return {.commandName = "login", .abstract = "Log in to a registry"};
}

void Application::RegistryLogin::declare(Declarations& d) {
  d.group(registry);
  // That this flag needs a user name is not expressed here; run() checks it.
  d.flag(passwordStdin, "passwordStdin", {.help = "Take the password from stdin"});
  d.option(username, "username", {.names = Name::shortAndLong(), .help = "Registry user name"});
  d.group(logOptions);
  d.argument(server, "server", {.help = "Registry server name"});
}

CommandConfiguration Application::RegistryLogout::configuration() {
  return {.commandName = "logout", .abstract = "Log out from a registry"};
}

void Application::RegistryLogout::declare(Declarations& d) {
  d.group(logOptions);
  // Logout passes this text through registryLoginHost() as login does with its server, so the same
  // spelling leads to the same stored login.
  d.argument(registry, "registry", {.help = "Registry server name"});
}

CommandConfiguration Application::RegistryList::configuration() {
  return {.commandName = "list", .abstract = "List image registry logins", .aliases = {"ls"}};
}

void Application::RegistryList::declare(Declarations& d) {
  d.group(logOptions);
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the registry hostname"});
}

}  // namespace ContainerCommands
