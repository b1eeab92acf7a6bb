/*
 * Carries out machine operations through the platform's machine client and turns its snapshots
 * into flat records. Most operations run inside one wrapper that gives foreign errors the name of
 * the command. Creating a machine builds two configurations, one for the machine and one for its
 * boot sizes, and ends by booting it. The shell works outside the wrapper: it makes sure the
 * machine runs, picks a start folder, then starts a process in the backing container and hands the
 * terminal to it.
 */
#include "Tarnwick/Machine/MachineService.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "ArgumentParser/Parsing.h"
#include "ContainerResource/ManagedContainer.h"
#include "ContainerResource/ManagedResource.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/Flags/ImageFetch.h"
#include "Services/ContainerAPIService/Client/Flags/MachineManagement.h"
#include "Services/ContainerAPIService/Client/Flags/Registry.h"
#include "Services/ContainerAPIService/Client/ProcessIO.h"
#include "Services/MachineAPIService/Client/MachineBundle.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"
#include "Tarnwick/Models/ISODates.h"

namespace MachineService {

namespace {

using ContainerPersistence::MachineConfig;
using MachineAPIClient::MachineClient;
using MachineAPIClient::MachineSnapshot;

std::string homeMountText(MachineConfig::HomeMountOption option) {
  switch (option) {
    case MachineConfig::HomeMountOption::ro:
      return "ro";
    case MachineConfig::HomeMountOption::rw:
      return "rw";
    case MachineConfig::HomeMountOption::none:
      return "none";
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so a
  // compiler can warn when a new one is not handled.
  return "none";
}

std::optional<std::string> isoText(const std::optional<JSONCoding::Date>& date) {
  if (!date) return std::nullopt;
  return Tarnwick::isoPlain().string(*date);
}

// The initialisers must keep the order in which MachineRecord declares its fields, as C++
// requires. With no default name, no record is marked as the default.
Tarnwick::MachineRecord recordOf(const MachineSnapshot& snapshot,
                                 const std::optional<std::string>& defaultName) {
  const auto& configuration = snapshot.configuration;
  return Tarnwick::MachineRecord{
      .id = configuration.id,
      .statusRaw = std::string(ContainerResource::rawValue(snapshot.status)),
      .imageReference = configuration.image.reference(),
      .ipAddress = snapshot.ipAddress,
      .cpus = snapshot.bootConfig.cpus(),
      .memoryBytes = snapshot.bootConfig.memory().toUInt64(ContainerPersistence::InformationUnit::bytes),
      .diskSize = snapshot.diskSize,
      .createdISO = isoText(snapshot.createdDate),
      .startedISO = isoText(snapshot.startedDate),
      .platform = configuration.platform.os() + "/" + configuration.platform.architecture(),
      .homeMount = homeMountText(snapshot.bootConfig.homeMount()),
      .containerId = snapshot.containerId,
      .isDefault = defaultName && *defaultName == configuration.id,
  };
}

// Only values that were given get a key: 4 CPUs with an empty memory text yield just "cpus" = "4".
// The values are not checked here.
std::map<std::string, std::string> sizeOverrides(std::optional<std::int64_t> cpus,
                                                 const std::optional<std::string>& memory) {
  std::map<std::string, std::string> overrides;
  if (cpus) overrides["cpus"] = std::to_string(*cpus);
  if (memory && !memory->empty()) overrides["memory"] = *memory;
  return overrides;
}

// Runs the work; a failure becomes the CLIError of the command (one that
// already is a CLIError passes).
template <class Work>
auto wrapped(const std::string& command, const Work& work) -> decltype(work()) {
  try {
    // Returning the call's result also works when the work returns void, so one template serves
    // both kinds.
    return work();
  } catch (const CLIError&) {
    // This handler must come before the general one, or a CLIError would be wrapped a second time.
    throw;
  } catch (...) {
    throw CLIError::wrap(command, std::current_exception());
  }
}

// The user's home folder as a path without a trailing separator.
std::string hostHomeDirectory() {
  // An unset or empty HOME gives an empty text, which shellWorkingDirectory treats as no shared
  // home. The loop stops at one character, so "/" survives, while "/home/bob//" becomes
  // "/home/bob".
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') home = variable;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// Restores the terminal the shell took over, however the shell ends.
struct ConsoleRestore {
  // Only a reference is held, so the ProcessIO must be declared before this object and outlive it.
  // An exception leaving the destructor would end the program, hence the catch.
  const ContainerAPIClient::ProcessIO& io;
  ~ConsoleRestore() {
    if (!io.console()) return;
    try {
      io.console()->reset();
    } catch (...) {
      // The shell's outcome matters more than a terminal that will not reset.
    }
  }
};

}  // namespace

std::vector<Tarnwick::MachineRecord> list() {
  const MachineClient client;
  const auto snapshots = wrapped("machine list", [&] { return client.list(); });
  std::optional<std::string> defaultName;
  try {
    defaultName = client.getDefault();
  } catch (...) {
    // Without an answer no machine is marked as the default one.
  }
  std::vector<Tarnwick::MachineRecord> records;
  records.reserve(snapshots.size());
  for (const auto& snapshot : snapshots) records.push_back(recordOf(snapshot, defaultName));
  // Compares by byte value, so "Beta" comes before "alpha".
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return records;
}

void create(const std::string& image, const std::string& name, std::optional<std::int64_t> cpus,
            const std::optional<std::string>& memory, bool setDefault, const Progress& report) {
  // The callback may be empty, and calling an empty std::function throws.
  const auto progress = [&report](const std::string& text) {
    if (report) report(text);
  };
  // Checked before any credential, image or machine is touched.
  if (!ContainerResource::ManagedContainer::nameValid(name))
    throw CLIError("machine create",
                   "\"" + name + "\" is not a valid machine name (letters, digits, and . _ - only)");
  wrapped("machine create " + name, [&] {
    // The login is refreshed before machineConfigFromFlags, which is given the image to work with.
    DockerCredentialHelpers::refreshCredentials(image);
    const auto systemConfig = Backend::systemConfig();
    const MachineConfig bootConfig = systemConfig.machine().with(sizeOverrides(cpus, memory));
    progress("Fetching image…");
    // Parsing empty argument lists yields the flag groups with their default values, as if no
    // option had been typed.
    const auto management = ArgumentParser::parse<ContainerAPIClient::Flags::MachineManagement>({});
    const auto registry = ArgumentParser::parse<ContainerAPIClient::Flags::Registry>({});
    const auto imageFetch = ArgumentParser::parse<ContainerAPIClient::Flags::ImageFetch>({});
    const auto [configuration, resources] = MachineClient::machineConfigFromFlags(
        name, image, management, registry, imageFetch, systemConfig, [](auto&&...) {});
    const MachineClient client;
    progress("Creating machine…");
    client.create(configuration, resources, bootConfig);
    // The default is set once the machine has been created and before it boots. If the boot then
    // fails, nothing here undoes the earlier steps.
    if (setDefault) client.setDefault(name);
    progress("Booting…");
    (void)client.boot(name, {});
  });
}

void boot(const std::string& name) {
  wrapped("machine boot " + name, [&] { (void)MachineClient().boot(name, {}); });
}

void stop(const std::string& name) {
  wrapped("machine stop " + name, [&] { MachineClient().stop(name); });
}

void delete_(const std::string& name) {
  wrapped("machine delete " + name, [&] { MachineClient().delete_(name); });
}

void setDefault(const std::string& name) {
  wrapped("machine set-default " + name, [&] { MachineClient().setDefault(name); });
}

// The changes are laid over the machine's own current boot configuration, not over the system
// defaults that create starts from. The result is then written back whole, so a change made by
// someone else between reading and writing may be lost.
void setConfig(const std::string& name, std::optional<std::int64_t> cpus,
               const std::optional<std::string>& memory, const std::optional<std::string>& homeMount) {
  wrapped("machine set " + name, [&] {
    const auto snapshot = MachineClient().inspect(name);
    auto overrides = sizeOverrides(cpus, memory);
    if (homeMount) overrides["home-mount"] = *homeMount;
    const MachineConfig bootConfig = snapshot.bootConfig.with(overrides);
    MachineClient().setConfig(name, bootConfig);
  });
}

// The home folder must come without a trailing slash, as hostHomeDirectory delivers it. For home
// "/home/bob" and current "/home/bobby" the prefix matches, but the character at index 9 is "b",
// not a slash, so the machine's home is chosen. A home of "/" is handled first, since in "/srv"
// the character at index 1 is no slash either.
std::string shellWorkingDirectory(bool homeShared, const std::string& hostHome,
                                  const std::string& currentDirectory, const std::string& machineHome) {
  if (!homeShared || hostHome.empty()) return machineHome;
  if (hostHome == "/") return currentDirectory;
  const bool inside = currentDirectory == hostHome ||
                      (currentDirectory.starts_with(hostHome) && currentDirectory[hostHome.size()] == '/');
  return inside ? currentDirectory : machineHome;
}

std::int32_t execShell(const std::string& machineID) {
  const MachineClient machines;
  MachineSnapshot snapshot = machines.inspect(machineID);
  // Any status but running leads to a boot, and the snapshot it returns replaces the old one, so
  // the container ID below belongs to the booted machine.
  if (snapshot.status != ContainerResource::RuntimeStatus::running) snapshot = machines.boot(machineID, {});
  if (!snapshot.containerId) throw CLIError("machine exec " + machineID, "machine has no backing container");

  // With an error code, current_path returns an empty path instead of throwing when the current
  // directory is gone; that lies outside a home such as "/home/bob", so the shell starts in the
  // machine user's home.
  std::error_code ignored;
  const std::string workingDirectory = shellWorkingDirectory(
      snapshot.bootConfig.homeMount() != MachineConfig::HomeMountOption::none, hostHomeDirectory(),
      std::filesystem::current_path(ignored).string(), snapshot.configuration.home());
  const ContainerResource::ProcessConfiguration process(
      "/" + (std::filesystem::path(MachineAPIClient::MachineBundle::sbinDirectory) /
             MachineAPIClient::MachineBundle::initFile)
                .string(),
      {"-s"}, {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm-256color"},
      workingDirectory, true, snapshot.configuration.user(), {}, {});

  auto io = ContainerAPIClient::ProcessIO::create(true, true, false);
  // Stands before the process is created, so the terminal is also reset when creating or running
  // it throws.
  const ConsoleRestore restore{io};
  // A fresh UUID gives each shell a process ID of its own within the container.
  auto created = ContainerAPIClient::ContainerClient().createProcess(
      *snapshot.containerId, ContainerResource::generateLowercaseUUID(), process, io.stdio());
  return io.handleProcess(created, *spdlog::default_logger());
}

}  // namespace MachineService
