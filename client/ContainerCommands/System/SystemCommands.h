// The `system` group (alias s): the container services themselves, with the
// nested groups `dns`, `kernel` and `property`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentParser/ArgumentValue.h"
#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"

namespace ContainerCommands {

// Only gathers the system commands; run alone it shows its help.
struct Application::SystemCommand : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::SystemDF : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `system dns`: local DNS domains of containers.
struct Application::SystemDNS : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::DNSCreate : AsyncLoggableCommand {
  std::optional<std::string> localhost{};
  std::string domainName{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `system dns delete` (rm).
struct Application::DNSDelete : AsyncLoggableCommand {
  std::string domainName{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `system dns list` (ls).
struct Application::DNSList : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;
  bool quiet = false;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `system kernel`: the default kernel.
struct Application::SystemKernel : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

struct Application::KernelSet : AsyncLoggableCommand {
  // The host's own architecture by default.
  std::string arch;
  std::optional<std::string> binaryPath{};
  bool force = false;
  bool recommended = false;
  std::optional<std::string> tarPath{};
  std::optional<std::string> digest{};

  KernelSet();
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::SystemLogs : AsyncLoggableCommand {
  bool follow = false;
  std::string last = "5m";

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

// `system property`: the system's configuration values.
struct Application::SystemProperty : AsyncLoggableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
};

// `system property list` (ls).
struct Application::PropertyList : AsyncLoggableCommand {
  // The `--format` values of this command alone.
  enum class ListOutputFormat { json, toml };

  ListOutputFormat format = ListOutputFormat::toml;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::SystemStart : AsyncLoggableCommand {
  std::filesystem::path appRoot;
  std::filesystem::path installRoot;
  std::optional<std::filesystem::path> logRoot{};
  // None: ask the user.
  std::optional<bool> kernelInstall{};
  std::chrono::seconds timeout;

  SystemStart();
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::SystemStatus : AsyncLoggableCommand {
  std::string prefix = "com.veduv.container.";
  ListFormat format = ListFormat::table;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::SystemStop : AsyncLoggableCommand {
  std::string prefix = "com.veduv.container.";

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

struct Application::SystemVersion : AsyncLoggableCommand {
  ListFormat format = ListFormat::table;

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;
};

}  // namespace ContainerCommands

// Parsed from its text; help shows the default but no list of values.
template <>
struct ArgumentParser::ArgumentValue<ContainerCommands::Application::PropertyList::ListOutputFormat> {
  using Format = ContainerCommands::Application::PropertyList::ListOutputFormat;
  static std::optional<Format> parse(std::string_view text) {
    if (text == "json") return Format::json;
    if (text == "toml") return Format::toml;
    return std::nullopt;
  }
  static std::string text(Format format) { return format == Format::json ? "json" : "toml"; }
};
