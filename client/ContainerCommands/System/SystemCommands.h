// The `system` group (alias s): the container services themselves, with the
// nested groups `dns`, `kernel` and `property`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentParser/ArgumentValue.h"
#include "ContainerCommands/Application.h"
#include "ContainerCommands/Output/ListFormat.h"
#include "Services/ContainerAPIService/Client/DiskUsageStats.h"
#include "Vantrel/SystemPlatform.h"

namespace ContainerPersistence {
class ContainerSystemConfig;
class URL;
}  // namespace ContainerPersistence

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

  // The RECLAIMABLE cell: the size of what can be freed and its share of
  // the total in whole percent, rounded half away from zero, at most 100;
  // "(0%)" when the total is 0.
  static std::string formatReclaimable(std::uint64_t reclaimable, std::uint64_t total);
  static std::string diskUsageTable(const ContainerAPIClient::DiskUsageStats& stats);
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

  // Installs the member of a remote archive as the platform's default
  // kernel, with a progress bar on standard error until the server is done.
  static void downloadAndInstallWithProgressBar(const std::string& tarRemoteURL,
                                                const std::string& kernelFilePath,
                                                const Vantrel::SystemPlatform& platform,
                                                const std::string& expectedDigest, bool force);

 private:
  void setKernelFromBinary() const;
  void setKernelFromTar() const;
  // Exactly "arm64" or "amd64"; VantrelError unsupported for anything else.
  Vantrel::SystemPlatform getSystemPlatform() const;
};

struct Application::SystemLogs : AsyncLoggableCommand {
  static constexpr std::string_view subsystem = "com.veduv.container";

  bool follow = false;
  std::string last = "5m";

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  // Without --follow, --last is a positive count of seconds, or of minutes,
  // hours or days with the suffix m, h or d.
  void validate();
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
  std::chrono::nanoseconds timeout;

  SystemStart();
  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;

 private:
  // The first-run installs (SystemStartInstalls.cpp).
  // True when the init image is stored and unpacked for the host; for the
  // image the install carries, only in the version it carries. Never throws.
  bool initImageExists(const ContainerPersistence::ContainerSystemConfig& containerSystemConfig) const;
  // Loads the init image from the install when it carries that reference,
  // else pulls it; a failure is logged, not thrown.
  void installInitialFilesystem(
      const std::string& initImage,
      const ContainerPersistence::ContainerSystemConfig& containerSystemConfig) const;
  void installDefaultKernel(const ContainerPersistence::URL& kernelURL, const std::string& kernelBinaryPath,
                            const std::string& kernelDigest) const;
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
  // The prefix names a family of labels: it is not empty and ends in ".",
  // so that no other service of the user's session is ever booted out.
  void validate();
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
