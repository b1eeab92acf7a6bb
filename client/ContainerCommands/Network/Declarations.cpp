/*
 * Describes the network commands to the argument parser. For each command, configuration() gives
 * the name and summary, and declare() ties the struct's fields to flags, options and positional
 * arguments. The network command itself lists the other five as its subcommands. Every declare()
 * also adds the logOptions group. The run() methods later read the fields filled this way, and a
 * field whose option is absent keeps its initial value from the struct.
 */
#include "ArgumentParser/Declarations.h"

#include "ContainerCommands/Network/NetworkCommands.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

CommandConfiguration Application::NetworkCommand::configuration() {
  // Names are looked up in NetworkCommand first and then in Application, so the nested
  // NetworkPrune needs no prefix here.
  return {.commandName = "network",
          .abstract = "Manage container networks",
          .subcommands = {command<NetworkCreate>(), command<NetworkDelete>(), command<NetworkList>(),
                          command<NetworkInspect>(), command<NetworkPrune>()},
          .aliases = {"n"}};
}

void Application::NetworkCommand::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::NetworkCreate::configuration() {
  return {.commandName = "create", .abstract = "Create a new network"};
}

void Application::NetworkCreate::declare(Declarations& d) {
  // The spelling differs from the field: --internal selects the host-only mode in run(), and its
  // absence selects NAT.
  d.flag(hostOnly, "hostOnly", {.names = {"--internal"}, .help = "Restrict to host-only network"});
  // Labels and plugin options stay raw words here; run() turns both into key-value pairs.
  d.option(labels, "labels", {.names = {"--label"}, .help = "Set metadata for a network"});
  d.option(options, "options", {.names = {"--option"}, .help = "Set a plugin-specific option (key=value)"});
  d.option(plugin, "plugin", {.help = "Set the plugin to use to create this network."});
  // The transform supplies the conversion from text to a block. Without the option the field stays
  // empty, and that is what run() passes on.
  d.option(ipv4Subnet, "ipv4Subnet",
           {.names = {"--subnet"},
            .help = "Set subnet for a network",
            .transform = [](std::string_view text) { return VantrelExtras::CIDRv4(text); }});
  d.option(ipv6Subnet, "ipv6Subnet",
           {.names = {"--subnet-v6"},
            .help = "Set the IPv6 prefix for a network",
            .transform = [](std::string_view text) { return VantrelExtras::CIDRv6(text); }});
  d.group(logOptions);
  d.argument(name, "name", {.help = "Network name"});
}

CommandConfiguration Application::NetworkDelete::configuration() {
  return {.commandName = "delete", .abstract = "Delete one or more networks", .aliases = {"rm"}};
}

void Application::NetworkDelete::declare(Declarations& d) {
  d.flag(all, "all", {.names = Name::shortAndLong(), .help = "Delete all networks"});
  d.group(logOptions);
  // Not required, because --all comes without names; validate() checks the combination instead.
  d.argument(networkNames, "networkNames", {.help = "Network names", .required = false});
}

CommandConfiguration Application::NetworkList::configuration() {
  return {.commandName = "list", .abstract = "List networks", .aliases = {"ls"}};
}

void Application::NetworkList::declare(Declarations& d) {
  // ArgumentValue<ListFormat> converts the word, matching it exactly, so JSON in capitals gives no
  // value.
  d.option(format, "format", {.help = "Format of the output"});
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the network name"});
  d.group(logOptions);
}

CommandConfiguration Application::NetworkInspect::configuration() {
  return {.commandName = "inspect", .abstract = "Display information about one or more networks"};
}

void Application::NetworkInspect::declare(Declarations& d) {
  // Not marked optional as the delete names are, since inspect has no --all to stand in for them.
  d.argument(networks, "networks", {.help = "Networks to inspect"});
  d.group(logOptions);
}

CommandConfiguration Application::NetworkCommand::NetworkPrune::configuration() {
  return {.commandName = "prune", .abstract = "Remove networks with no container connections"};
}

void Application::NetworkCommand::NetworkPrune::declare(Declarations& d) {
  d.group(logOptions);
}

}  // namespace ContainerCommands
