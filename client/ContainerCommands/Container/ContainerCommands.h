// The container commands, listed directly under the root in its group
// "Container". Fields are the declarations, in help order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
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
  // One copy argument: a local path as typed, or a container id with an
  // absolute path inside that container.
  struct PathRef {
    struct Local {
      std::string path;
    };
    struct Container {
      std::string id;
      std::string path;
    };
    std::variant<Local, Container> value;
  };

  std::string source{};
  std::string destination{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;

 private:
  // "id:/path" is a container's; a text without ":" is local; anything else
  // is VantrelError invalidArgument "invalid path given: <text>".
  static PathRef parsePathRef(const std::string& text);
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
  void validate();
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
  void validate();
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
  // A usage error for a negative -n.
  void validate();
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

  // One measured container (StatsTable.h).
  struct StatsSnapshot;
  // The header row and one row per snapshot, in order.
  static std::string statsTable(const std::vector<StatsSnapshot>& snapshots);
};

struct Application::ContainerStop : AsyncLoggableCommand {
  bool all = false;
  // None: the platform's own stop signal.
  std::optional<std::string> signal{};
  std::int32_t time = 5;
  std::vector<std::string> containerIds{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void validate();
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
