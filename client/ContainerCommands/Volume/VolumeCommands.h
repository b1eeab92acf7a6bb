// The `volume` group (alias v): named volumes. Its commands are nested in
// the group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"

namespace ContainerCommands {

// Only gathers the volume commands; run alone it shows its help.
struct Application::VolumeCommand : AsyncLoggableCommand {
  struct VolumeCreate;
  struct VolumeDelete;
  struct VolumeList;
  struct VolumeInspect;
  struct VolumePrune;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::VolumeCommand::VolumeCreate : AsyncLoggableCommand {
  std::vector<std::string> labels{};
  std::vector<std::string> driverOpts{};
  // Bytes, with an optional K, M, G, T or P suffix.
  std::optional<std::string> size{};
  std::string name{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `volume delete` (rm).
struct Application::VolumeCommand::VolumeDelete : AsyncLoggableCommand {
  bool all = false;
  std::vector<std::string> names{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void validate();
  void run() override;
};

// `volume list` (ls).
struct Application::VolumeCommand::VolumeList : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::VolumeCommand::VolumeInspect : AsyncLoggableCommand {
  std::vector<std::string> names{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::VolumeCommand::VolumePrune : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands
