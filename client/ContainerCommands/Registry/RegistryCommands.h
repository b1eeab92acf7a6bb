// The `registry` group (alias r): the user's registry logins.
#pragma once

#include <string>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"

namespace ContainerCommands {

// Only gathers the registry commands; run alone it shows its help.
struct Application::RegistryCommand : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::RegistryLogin : AsyncLoggableCommand {
  Flags::Registry registry{};
  bool passwordStdin = false;
  std::string username{};
  std::string server{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::RegistryLogout : AsyncLoggableCommand {
  std::string registry{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `registry list` (ls).
struct Application::RegistryList : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands
