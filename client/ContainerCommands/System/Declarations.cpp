/*
 * Describes the command line of the `system` group: configuration() gives each command its name,
 * summary, aliases and nested commands, and declare() binds its fields to options, flags and
 * arguments. A group command names its direct children in subcommands, so the tree is built level
 * by level. Defaults are the values the fields hold after construction, set by their initialisers
 * or, for KernelSet and SystemStart, by the constructors here. Paths and the timeout are converted
 * by the two transforms below, and rules that span several options are left to validate() or
 * run(). Every declare() also adds the shared logOptions group.
 */
#include "ArgumentParser/Declarations.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPlugin/FilePath.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerXPC/XPCClient.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"

namespace ContainerCommands {

using ArgumentParser::command;
using ArgumentParser::CommandConfiguration;
using ArgumentParser::Declarations;
using ArgumentParser::Name;

namespace {

// Shared by `status` and `stop`, so that the help for their prefix option stays the same.
constexpr const char* servicesPrefixHelp = "Launchd prefix for services";

// Absolute against the current directory and normalised; an empty text
// stays empty.
std::filesystem::path resolvedPath(std::string_view text) {
  const std::string value(text);
  // The current directory is read while the option is parsed, so a later change of directory does
  // not move the path. current_path() throws when that directory cannot be determined.
  return ContainerPlugin::FilePath::resolve(std::filesystem::current_path(), value, value);
}

// A decimal number of seconds, fractions and exponents allowed. A number
// that is no duration (infinite, not a number, or beyond what a wait can
// hold) is refused like text that is no number.
std::chrono::nanoseconds secondsValue(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first: "+5" is read
  // as "5", while "++5" leaves "+5" and is refused.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double seconds = 0;
  // from_chars skips no blanks and ignores the locale, so the decimal mark is a point everywhere.
  // `end` shows where reading stopped; for "5s" it points at the "s", which the test below
  // refuses.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The bound keeps the conversion below from overflowing: 1e9 seconds are 1e18 nanoseconds, and a
  // signed 64-bit count ends near 9.22e18. The bound itself is still accepted.
  constexpr double longest = 1e9;  // about 31 years
  // The isfinite test is needed beside the bound because from_chars also reads "nan", and a
  // comparison with not-a-number is false, so it would pass the last test. std::abs applies the
  // bound to negative numbers too.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(seconds) || std::abs(seconds) > longest)
    throw ArgumentParser::ValidationError("Invalid timeout value: " + std::string(text));
  // The cast cuts off anything below a nanosecond; "2.5" gives 2500000000 nanoseconds.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Only direct children belong here. The groups `dns`, `kernel` and `property` list their own, so
// `system dns list` is found in two steps and a new DNS command is added to SystemDNS instead.
CommandConfiguration Application::SystemCommand::configuration() {
  return {.commandName = "system",
          .abstract = "Manage system components",
          .subcommands = {command<SystemDF>(), command<SystemDNS>(), command<SystemKernel>(),
                          command<SystemLogs>(), command<SystemProperty>(), command<SystemStart>(),
                          command<SystemStatus>(), command<SystemStop>(), command<SystemVersion>()},
          .aliases = {"s"}};
}

void Application::SystemCommand::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::SystemDF::configuration() {
  return {.commandName = "df", .abstract = "Show disk usage for images, containers, and volumes"};
}

void Application::SystemDF::declare(Declarations& d) {
  d.option(format, "format", {.help = "Format of the output"});
  d.group(logOptions);
}

CommandConfiguration Application::SystemDNS::configuration() {
  return {.commandName = "dns",
          .abstract = "Manage local DNS domains",
          .subcommands = {command<DNSCreate>(), command<DNSDelete>(), command<DNSList>()}};
}

void Application::SystemDNS::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::DNSCreate::configuration() {
  return {.commandName = "create",
          .abstract = "Create a local DNS domain for containers (must run as an administrator)"};
}

void Application::DNSCreate::declare(Declarations& d) {
  d.group(logOptions);
  // Kept as plain text here; DNSCreate::run() parses it and accepts IPv4 only. Without the option
  // the domain is created with no redirect rule.
  d.option(localhost, "localhost", {.help = "Set the ip address to be redirected to localhost"});
  d.argument(domainName, "domainName", {.help = "The local domain name"});
}

CommandConfiguration Application::DNSDelete::configuration() {
  return {.commandName = "delete",
          .abstract = "Delete a local DNS domain (must run as an administrator)",
          .aliases = {"rm"}};
}

void Application::DNSDelete::declare(Declarations& d) {
  d.group(logOptions);
  d.argument(domainName, "domainName", {.help = "The local domain name"});
}

CommandConfiguration Application::DNSList::configuration() {
  return {.commandName = "list", .abstract = "List local DNS domains", .aliases = {"ls"}};
}

void Application::DNSList::declare(Declarations& d) {
  d.option(format, "format", {.help = "Format of the output"});
  // Quiet output uses PrintableDomain::quietValue(), which is the bare domain.
  d.flag(quiet, "quiet", {.names = Name::shortAndLong(), .help = "Only output the domain"});
  d.group(logOptions);
}

CommandConfiguration Application::SystemKernel::configuration() {
  return {.commandName = "kernel",
          .abstract = "Manage the default kernel configuration",
          .subcommands = {command<KernelSet>()}};
}

void Application::SystemKernel::declare(Declarations& d) {
  d.group(logOptions);
}

// The default must be a text that getSystemPlatform() knows, since that method compares it as it
// stands with "arm64" and "amd64".
Application::KernelSet::KernelSet() : arch(ContainerAPIClient::Arch::hostArchitecture().rawValue()) {}

CommandConfiguration Application::KernelSet::configuration() {
  return {.commandName = "set", .abstract = "Set the default kernel"};
}

// No rule between these options is declared here. run() looks at recommended first, then at
// tarPath, and otherwise installs the file at binaryPath; its helpers report missing or
// conflicting options.
void Application::KernelSet::declare(Declarations& d) {
  // The text is not checked while parsing. A value such as "x86_64" gets through here and is
  // refused later by getSystemPlatform().
  d.option(arch, "arch", {.help = "The architecture of the kernel binary (values: amd64, arm64)"});
  // The field has two meanings: without --tar it is a path on this machine, with --tar it is the
  // name of a member inside the archive.
  d.option(
      binaryPath, "binaryPath",
      {.names = {"--binary"}, .help = "Path to the kernel file (or archive member, if used with --tar)"});
  d.flag(force, "force", {.help = "Overwrites an existing kernel with the same name"});
  // With this flag run() takes the archive, member, digest and platform from elsewhere and ignores
  // those options, but force is still passed on.
  d.flag(recommended, "recommended",
         {.help = "Download and install the recommended kernel as the default (takes precedence over all "
                  "other flags)"});
  d.option(tarPath, "tarPath",
           {.names = {"--tar"},
            .help = "Filesystem path or remote URL to a tar archive containing a kernel file"});
  d.option(digest, "digest",
           {.help = "Expected digest for the tar archive, for example sha256:<hex>. Required when --tar is a "
                    "remote URL."});
  d.group(logOptions);
}

CommandConfiguration Application::SystemLogs::configuration() {
  return {.commandName = "logs", .abstract = "Fetch system logs for `container` services"};
}

void Application::SystemLogs::declare(Declarations& d) {
  d.flag(follow, "follow", {.names = Name::shortAndLong(), .help = "Follow log output"});
  // Stays text, "5m" by default, because the suffix carries the unit: "90" is 90 seconds and "5m"
  // five minutes.
  d.option(last, "last",
           {.help = "Fetch logs starting from the specified time period (minus the current time); supported "
                    "formats: <number>[m|h|d] (defaults to seconds)"});
  d.group(logOptions);
}

CommandConfiguration Application::SystemProperty::configuration() {
  return {.commandName = "property",
          .abstract = "Manage system property values",
          .subcommands = {command<PropertyList>()}};
}

void Application::SystemProperty::declare(Declarations& d) {
  d.group(logOptions);
}

CommandConfiguration Application::PropertyList::configuration() {
  return {.commandName = "list", .abstract = "List system properties", .aliases = {"ls"}};
}

void Application::PropertyList::declare(Declarations& d) {
  // Uses this command's own ListOutputFormat, whose parser accepts exactly "json" or "toml"; the
  // table format of the other lists does not exist here.
  d.option(format, "format", {.help = "Format of the output"});
  d.group(logOptions);
}

// Sets the fields whose defaults come from other components at run time. logRoot and kernelInstall
// are left empty on purpose, since for them "not given" has a meaning of its own.
Application::SystemStart::SystemStart()
    : appRoot(ContainerPlugin::ApplicationRoot::defaultPath()),
      installRoot(ContainerPlugin::InstallRoot::defaultPath()),
      timeout(ContainerXPC::XPCClient::xpcRegistrationTimeout) {}

CommandConfiguration Application::SystemStart::configuration() {
  return {.commandName = "start", .abstract = "Start `container` services"};
}

void Application::SystemStart::declare(Declarations& d) {
  d.option(appRoot, "appRoot",
           {.names = Name::shortAndLong(),
            .help = "Path to the root directory for application data",
            .transform = resolvedPath});
  d.option(installRoot, "installRoot",
           {.help = "Path to the root directory for application executables and plugins",
            .transform = resolvedPath});
  // An empty optional selects the macOS log facility, so no default path may be filled in here.
  d.option(logRoot, "logRoot",
           {.help = "Path to the root directory for log data, using macOS log facility if not set",
            .transform = resolvedPath});
  // The inversion provides one spelling for true and one for false. With neither, the optional
  // stays empty, which is the third state: ask the user.
  d.flag(kernelInstall, "kernelInstall",
         {.help = "Specify whether the default kernel should be installed or not (default: prompt user)",
          .inversion = ArgumentParser::FlagInversion::prefixedEnableDisable});
  // The field counts nanoseconds while the user types seconds, so the transform does the change of
  // unit.
  d.option(
      timeout, "timeout",
      {.help = "Number of seconds to wait for API service to become responsive", .transform = secondsValue});
  d.group(logOptions);
}

CommandConfiguration Application::SystemStatus::configuration() {
  return {.commandName = "status", .abstract = "Show the status of `container` services"};
}

void Application::SystemStatus::declare(Declarations& d) {
  d.option(prefix, "prefix", {.names = Name::shortAndLong(), .help = servicesPrefixHelp});
  d.option(format, "format", {.help = "Format of the output"});
  d.group(logOptions);
}

CommandConfiguration Application::SystemStop::configuration() {
  return {.commandName = "stop", .abstract = "Stop all `container` services"};
}

void Application::SystemStop::declare(Declarations& d) {
  // The same option as in `status`, but SystemStop also has a validate() for it, because the
  // prefix decides which services are stopped.
  d.option(prefix, "prefix", {.names = Name::shortAndLong(), .help = servicesPrefixHelp});
  d.group(logOptions);
}

CommandConfiguration Application::SystemVersion::configuration() {
  return {.commandName = "version", .abstract = "Show version information"};
}

void Application::SystemVersion::declare(Declarations& d) {
  d.option(format, "format", {.help = "Format of the output"});
  d.group(logOptions);
}

}  // namespace ContainerCommands
