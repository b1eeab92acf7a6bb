// The `builder` group: the builder container that image builds run in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "Services/ContainerAPIService/Client/Flags/DNS.h"
#include "TerminalProgress/ProgressUpdateEvent.h"
#include "VantrelOCI/Platform.h"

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

  // What a builder container should have; an existing one that has it is
  // kept (see sameAs).
  struct Wanted {
    std::string image;
    ContainerResource::ContainerConfiguration::Resources resources;
    // "BUILDKIT_COLORS=..." and "NO_COLOR=true" as the host has them, sorted.
    std::vector<std::string> colorEnvironment;
    std::vector<std::string> dnsNameservers;
    std::optional<std::string> dnsDomain;
    std::vector<std::string> dnsSearchDomains;
    std::vector<std::string> dnsOptions;
    bool ssh = false;

    // Image, CPUs, memory, colour environment, the first DNS choice given,
    // and SSH forwarding; nothing else is compared.
    bool sameAs(const ContainerResource::ContainerConfiguration& existing) const;
  };

  static std::vector<std::string> colorEnvironment(const std::map<std::string, std::string>& environment);
  // linux on the host's own architecture ("v8" on arm64).
  static VantrelOCI::Platform builderPlatform();

  // Brings the builder container "buildkit" to a running state with this
  // configuration: reused, restarted or made anew.
  static void start(std::optional<std::int64_t> cpus, const std::optional<std::string>& memory,
                    ContainerLog::Logger& log, bool ssh, const std::vector<std::string>& dnsNameservers,
                    const std::optional<std::string>& dnsDomain,
                    const std::vector<std::string>& dnsSearchDomains,
                    const std::vector<std::string>& dnsOptions,
                    const TerminalProgress::ProgressHandler& progressUpdate,
                    const ContainerPersistence::ContainerSystemConfig& containerSystemConfig);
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
