#include "machine-apiserver/MachineContainer.h"

#include <pwd.h>

#include <algorithm>

#include "ContainerResource/ManagedResource.h"
#include "Vantrel/Mount.h"
#include "VantrelError/VantrelError.h"

namespace machineapiserver {

namespace fs = std::filesystem;
using ContainerPersistence::MachineConfig;
using ContainerResource::Filesystem;

namespace {

// The home directory the host's password database gives the user; none
// when the user is unknown there or has no home on this host.
std::optional<fs::path> hostHome(std::uint32_t uid) {
  const passwd* entry = ::getpwuid(uid);
  if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(entry->pw_dir, error)) return std::nullopt;
  return fs::path(entry->pw_dir);
}

std::string machinePath(std::string_view component) {
  return "/" + std::string(component);
}

// The machine's root is an unprivileged user of the host that owns nothing
// here, so the state folder is writable for all; the bundle around it is
// the service's alone, so no other user of the host reaches it.
fs::path preparedStateFolder(const MachineAPIClient::MachineBundle& bundle) {
  const fs::path state = bundle.filePath(machineStateDirectory);
  fs::create_directories(state);
  fs::permissions(bundle.path, fs::perms::owner_all);
  fs::permissions(state, fs::perms::all);
  return state;
}

}  // namespace

std::string backingContainerId(const std::string& machineId) {
  const std::string suffix = ContainerResource::generateLowercaseUUID().substr(
      0, MachineAPIClient::MachineConfiguration::containerUUIDLength);
  return machineId + "-" + suffix;
}

MachineContainer machineContainer(const MachineAPIClient::MachineBundle& bundle,
                                  const std::string& containerId) {
  const auto machine = bundle.configuration();
  const MachineConfig settings = bundle.bootConfig();

  // The init keeps the machine up until the container is stopped.
  ContainerResource::ProcessConfiguration init(
      machinePath(MachineAPIClient::MachineBundle::sbinDirectory) + "/" +
          std::string(MachineAPIClient::MachineBundle::initFile),
      {"-b"}, machine.processEnvironment(), "/", false,
      ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {});

  ContainerResource::ContainerConfiguration configuration(containerId, machine.image, std::move(init));
  configuration.platform = machine.platform;
  configuration.resources.cpus = settings.cpus();
  configuration.resources.memoryInBytes =
      settings.memory().toUInt64(ContainerPersistence::InformationUnit::bytes);
  configuration.labels["com.veduv.container.machine"] = machine.id;

  // The support files run only inside the machine, which may not change
  // them: its init is refreshed at every boot, and the set-up script is
  // the image's or ours.
  configuration.mounts.push_back(
      Filesystem::virtiofs(bundle.filePath(MachineAPIClient::MachineBundle::sbinDirectory).string(),
                           machinePath(MachineAPIClient::MachineBundle::sbinDirectory), {"ro"}));
  // The one folder the machine writes to for the host, over the support files.
  configuration.mounts.push_back(
      Filesystem::virtiofs(preparedStateFolder(bundle).string(), machinePath(machineStateDirectory), {}));
  if (settings.homeMount() != MachineConfig::HomeMountOption::none) {
    if (const auto home = hostHome(machine.userSetup.uid)) {
      // The user's files are the machine user's, with the same ids, and
      // what it makes there is the host user's; nothing else of the host
      // gains an owner in the machine.
      std::vector<std::string> options{
          Vantrel::shareOwnerOption(machine.userSetup.uid, machine.userSetup.gid)};
      if (settings.homeMount() == MachineConfig::HomeMountOption::ro) options.push_back("ro");
      configuration.mounts.push_back(Filesystem::virtiofs(home->string(), machine.home(), options));
      // `machine run` from a folder of the host's home works in that folder
      // by its host path, so the share is there too when the paths differ.
      if (home->lexically_normal() != fs::path(machine.home()))
        configuration.mounts.push_back(Filesystem::virtiofs(home->string(), home->string(), options));
    }
  }

  Filesystem rootfs = bundle.machineRootfs();
  std::erase(rootfs.options, "ro");
  rootfs.destination = "/";
  return {std::move(configuration), std::move(rootfs)};
}

}  // namespace machineapiserver
