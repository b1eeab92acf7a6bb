// The `builder` group: the builder container that image builds run in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "Services/ContainerAPIService/Client/Flags/DNS.h"

namespace ContainerCommands {

// Only gathers the builder commands; run alone it shows its help.
struct Application::BuilderCommand : AsyncLoggableCommand {
  // The directory under the platform's application root that the builder
  // container shares with the host.
  static constexpr const char* builderResourceDir = "builder";

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::BuilderStart : AsyncLoggableCommand {
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> memory{};
  Flags::DNS dns{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::BuilderStatus : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::BuilderStop : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `builder delete` (rm).
struct Application::BuilderDelete : AsyncLoggableCommand {
  bool force = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands
