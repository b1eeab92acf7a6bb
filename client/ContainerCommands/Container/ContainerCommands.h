// The container commands, listed directly under the root in its group
// "Container". Fields are the declarations, in help order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/Management.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "Services/ContainerAPIService/Client/Flags/Progress.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/ContainerAPIService/Client/Flags/Resource.h"

namespace ContainerAPIClient {
class ContainerClient;
}

namespace ContainerResource {
struct ContainerStopOptions;
}

namespace ContainerCommands {

// `copy` (cp): between a container ("id:path") and the local filesystem.
struct Application::ContainerCopy : AsyncLoggableCommand {
  std::string source{};
  std::string destination{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerCreate : AsyncLoggableCommand {
  Flags::Process processFlags{};
  Flags::Resource resourceFlags{};
  Flags::Management managementFlags{};
  Flags::Registry registryFlags{};
  Flags::ImageFetch imageFetchFlags{};
  std::string image{};
  // Every word after the image, verbatim.
  std::vector<std::string> arguments{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `delete` (rm).
struct Application::ContainerDelete : AsyncLoggableCommand {
  bool all = false;
  bool force = false;
  std::vector<std::string> containerIds{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerExec : AsyncLoggableCommand {
  Flags::Process processFlags{};
  bool detach = false;
  std::string containerId{};
  // The executable and its arguments, verbatim.
  std::vector<std::string> arguments{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerExport : AsyncLoggableCommand {
  // Absolute once parsed; none: standard output.
  std::optional<std::filesystem::path> output{};
  std::string id{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerInspect : AsyncLoggableCommand {
  std::vector<std::string> containerIds{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerKill : AsyncLoggableCommand {
  bool all = false;
  std::string signal = "KILL";
  std::vector<std::string> containerIds{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `list` (ls).
struct Application::ContainerList : AsyncLoggableCommand {
  bool all = false;
  ListFormat format = ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerLogs : AsyncLoggableCommand {
  bool boot = false;
  bool follow = false;
  std::optional<std::int64_t> numLines{};
  std::string containerId{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerRun : AsyncLoggableCommand {
  Flags::Process processFlags{};
  Flags::Resource resourceFlags{};
  Flags::Management managementFlags{};
  Flags::Registry registryFlags{};
  Flags::Progress progressFlags{};
  Flags::ImageFetch imageFetchFlags{};
  std::string image{};
  // Every word after the image, verbatim.
  std::vector<std::string> arguments{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerStart : AsyncLoggableCommand {
  bool attach = false;
  bool interactive = false;
  std::string containerId{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerStats : AsyncLoggableCommand {
  // Empty: every running container.
  std::vector<std::string> containers{};
  ListFormat format = ListFormat::table;
  bool noStream = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::ContainerStop : AsyncLoggableCommand {
  bool all = false;
  // None: the platform's own stop signal.
  std::optional<std::string> signal{};
  std::int32_t time = 5;
  std::vector<std::string> containerIds{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;

  // Stops the containers at once, printing the id of each one that stopped
  // on a line of its own; an AggregateError of the failures once all ended.
  static void stopContainers(const ContainerAPIClient::ContainerClient& client,
                             const std::vector<std::string>& containers,
                             const ContainerResource::ContainerStopOptions& stopOptions);
};

struct Application::ContainerPrune : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands
