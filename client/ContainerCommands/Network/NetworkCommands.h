// The `network` group (alias n): container networks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "VantrelExtras/CIDR.h"

namespace ContainerCommands {

// Only gathers the network commands; run alone it shows its help.
struct Application::NetworkCommand : AsyncLoggableCommand {
  struct NetworkPrune;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::NetworkCreate : AsyncLoggableCommand {
  bool hostOnly = false;
  std::vector<std::string> labels{};
  std::vector<std::string> options{};
  std::string plugin = "container-network-vmnet";
  // Parsed as they are given: a text that is no block is a usage error.
  std::optional<VantrelExtras::CIDRv4> ipv4Subnet{};
  std::optional<VantrelExtras::CIDRv6> ipv6Subnet{};
  std::string name{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `network delete` (rm).
struct Application::NetworkDelete : AsyncLoggableCommand {
  bool all = false;
  std::vector<std::string> networkNames{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void validate();
  void run() override;
};

// `network list` (ls).
struct Application::NetworkList : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::NetworkInspect : AsyncLoggableCommand {
  std::vector<std::string> networks{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::NetworkCommand::NetworkPrune : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands
