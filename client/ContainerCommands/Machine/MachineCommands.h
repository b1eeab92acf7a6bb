// The `machine` group (alias m): long-lived Linux environments made from
// container images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentParser/ArgumentValue.h"
#include "ContainerCommands/Application.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/MachineManagement.h"
#include "Services/ContainerAPIService/Client/Flags/Process.h"
#include "Services/ContainerAPIService/Client/Flags/Progress.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"

namespace ContainerCommands {

// Only gathers the machine commands; run alone it shows its help, examples
// included.
struct Application::MachineCommand : AsyncLoggableCommand {
  // The output formats of `machine list`.
  enum class ListFormat { json, table };

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::MachineCreate : AsyncLoggableCommand {
  Flags::MachineManagement managementFlags{};
  Flags::Registry registryFlags{};
  Flags::Progress progressFlags{};
  Flags::ImageFetch imageFetchFlags{};
  std::optional<std::string> name{};
  bool setDefault = false;
  bool noBoot = false;
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> memory{};
  std::optional<std::string> homeMount{};
  bool virtualization = false;
  std::optional<std::string> kernel{};
  std::string image{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `machine delete` (rm).
struct Application::MachineDelete : AsyncLoggableCommand {
  Flags::Progress progressFlags{};
  std::string id{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::MachineInspect : AsyncLoggableCommand {
  // None: the default machine.
  std::optional<std::string> id{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `machine list` (ls).
struct Application::MachineList : AsyncLoggableCommand {
  MachineCommand::ListFormat format = MachineCommand::ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::MachineLogs : AsyncLoggableCommand {
  bool boot = false;
  bool follow = false;
  std::optional<std::int64_t> numLines{};
  // None: the default machine.
  std::optional<std::string> id{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::MachineRun : AsyncLoggableCommand {
  Flags::Process processFlags{};
  // None: the default machine.
  std::optional<std::string> name{};
  bool detach = false;
  bool root = false;
  // None: the user's login shell.
  std::optional<std::string> executable{};
  // Every word after the executable, verbatim.
  std::vector<std::string> arguments{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
  // --cwd when given; else the host's current directory when it lies in the
  // mounted home; else the machine user's home for that user, "/" for others.
  std::string getWorkingDirectory(const MachineAPIClient::MachineSnapshot& snapshot,
                                  const ContainerResource::ProcessConfiguration::User& user) const;
};

struct Application::MachineSet : AsyncLoggableCommand {
  // None: the default machine.
  std::optional<std::string> name{};
  // "key=value" words.
  std::vector<std::string> rawArgs{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::MachineSetDefault : AsyncLoggableCommand {
  std::string id{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::MachineStop : AsyncLoggableCommand {
  Flags::Progress progressFlags{};
  // None: the default machine.
  std::optional<std::string> id{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands

template <>
struct ArgumentParser::ArgumentValue<ContainerCommands::Application::MachineCommand::ListFormat> {
  using ListFormat = ContainerCommands::Application::MachineCommand::ListFormat;
  static std::optional<ListFormat> parse(std::string_view text) {
    if (text == "json") return ListFormat::json;
    if (text == "table") return ListFormat::table;
    return std::nullopt;
  }
  static std::string text(ListFormat format) { return format == ListFormat::json ? "json" : "table"; }
  static std::vector<std::string> allValues() { return {"json", "table"}; }
};
