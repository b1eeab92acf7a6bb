/*
 * Translates a container's stored configuration into the settings the Vantrel library takes.
 * configure does most of it: it fills the settings it is given, with processOf, mountOf and
 * capabilitiesOf each converting one part. rootMountOf is separate from it and hands the root
 * filesystem's mount back to its caller. Values the configuration leaves out mostly keep what the
 * settings already hold, and a capability name that is not known ends the translation with an
 * invalidArgument error.
 */
#include "ContainerSetup.h"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <variant>

#include "VantrelError/VantrelError.h"
#include "VantrelOS/Linux/Capabilities.h"

namespace runtimelinux {

using ContainerResource::Filesystem;
using VantrelOS::CapabilityName;

namespace {

// Takes a copy to change, so "all" and "All" match too. The lambda's parameter is unsigned because
// toupper is undefined for negative characters.
bool isAll(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name == "ALL";
}

CapabilityName capabilityNamed(const std::string& name) {
  try {
    // The constructor's own exception is replaced by an error that names the capability as the
    // caller wrote it.
    return CapabilityName(name);
  } catch (const std::exception&) {
    throw VantrelError(VantrelError::Code::invalidArgument, "unknown capability " + name);
  }
}

void addCapability(std::vector<CapabilityName>& set, CapabilityName capability) {
  if (std::find(set.begin(), set.end(), capability) == set.end()) set.push_back(capability);
}

// The size of /dev/shm replaces the default one.
void sizeSharedMemory(std::vector<Vantrel::Mount>& mounts, std::uint64_t bytes) {
  // Other options of the mount are kept; an earlier size is removed first so that there is one.
  // 67108864 bytes become "size=67108864". If no mount has this destination, nothing is changed.
  for (auto& mount : mounts) {
    if (mount.destination != "/dev/shm") continue;
    std::erase_if(mount.options, [](const std::string& option) { return option.starts_with("size="); });
    mount.options.push_back("size=" + std::to_string(bytes));
  }
}

// The owner of a share is the host's business: the guest's mount never sees it.
Vantrel::Mount shareOf(const Filesystem& filesystem) {
  // Each option goes to exactly one of the two lists, and both keep the order of the
  // configuration.
  std::vector<std::string> guestOptions;
  std::vector<std::string> attachmentOptions;
  for (const auto& option : filesystem.options)
    (Vantrel::isShareOwnerOption(option) ? attachmentOptions : guestOptions).push_back(option);
  return Vantrel::Mount::share(filesystem.source, filesystem.destination, std::move(guestOptions),
                               std::move(attachmentOptions));
}

}  // namespace

Vantrel::Mount mountOf(const Filesystem& filesystem) {
  return std::visit(
      [&](const auto& type) {
        using Type = std::decay_t<decltype(type)>;
        // Block devices and volumes both carry a format and are mounted alike. The last branch
        // takes every other type and ignores the source, so a type added to the variant would
        // compile and become a tmpfs unless it gets a branch of its own.
        if constexpr (std::is_same_v<Type, Filesystem::FSType::Block> ||
                      std::is_same_v<Type, Filesystem::FSType::Volume>)
          return Vantrel::Mount::block(type.format, filesystem.source, filesystem.destination,
                                       filesystem.options);
        else if constexpr (std::is_same_v<Type, Filesystem::FSType::Virtiofs>)
          return shareOf(filesystem);
        else
          return Vantrel::Mount::any("tmpfs", "tmpfs", filesystem.destination, filesystem.options);
      },
      filesystem.type.value());
}

Vantrel::Mount rootMountOf(const ContainerResource::ContainerConfiguration& configuration,
                           const Filesystem& rootFilesystem) {
  auto mount = mountOf(rootFilesystem);
  // "ro" is added once at most. An "ro" among the filesystem's own options stays even if the
  // configuration does not ask for a read-only root.
  if (configuration.readOnly &&
      std::find(mount.options.begin(), mount.options.end(), "ro") == mount.options.end())
    mount.options.push_back("ro");
  return mount;
}

Vantrel::LinuxCapabilities capabilitiesOf(const std::vector<std::string>& capAdd,
                                          const std::vector<std::string>& capDrop) {
  // ALL picks the starting set, wherever it stands in the lists: adding ALL starts from every
  // capability, dropping ALL from none, neither from the defaults. If both are given, adding wins.
  const bool dropAll = std::any_of(capDrop.begin(), capDrop.end(), isAll);
  std::vector<CapabilityName> set;
  if (std::any_of(capAdd.begin(), capAdd.end(), isAll))
    set = CapabilityName::allCases();
  else if (!dropAll)
    set = Vantrel::LinuxCapabilities::defaultOCICapabilities().bounding;
  for (const auto& name : capAdd)
    if (!isAll(name)) addCapability(set, capabilityNamed(name));
  // Drops run after additions, so a name in both lists ends up dropped. Dropping ALL and adding
  // CAP_CHOWN leaves just CAP_CHOWN; adding ALL and dropping CAP_CHOWN leaves the rest. ALL itself
  // is skipped here because it has already had its effect on the starting set.
  for (const auto& name : capDrop) {
    if (isAll(name)) continue;
    const auto capability = capabilityNamed(name);
    std::erase(set, capability);
  }
  return Vantrel::LinuxCapabilities(set);
}

Vantrel::LinuxProcessConfiguration processOf(const ContainerResource::ProcessConfiguration& process) {
  Vantrel::LinuxProcessConfiguration settings;
  // The executable is the first argument, as in argv, and the configured arguments follow it.
  settings.arguments = {process.executable};
  settings.arguments.insert(settings.arguments.end(), process.arguments.begin(), process.arguments.end());
  settings.environmentVariables = process.environment;
  if (!process.workingDirectory.empty()) settings.workingDirectory = process.workingDirectory;
  settings.terminal = process.terminal;
  // A user is given either as numeric ids or as a string, which is passed on as it stands. The
  // supplemental groups below apply to both forms.
  if (const auto* ids =
          std::get_if<ContainerResource::ProcessConfiguration::User::Id>(&process.user.value())) {
    settings.user.uid = ids->uid;
    settings.user.gid = ids->gid;
  } else {
    settings.user.username =
        std::get<ContainerResource::ProcessConfiguration::User::Raw>(process.user.value()).userString;
  }
  settings.user.additionalGids = process.supplementalGroups;
  // The hard limit is passed before the soft one; keep that order when changing this line.
  for (const auto& limit : process.rlimits)
    settings.rlimits.emplace_back(Vantrel::LinuxRLimit::Kind(limit.limit()), limit.hard(), limit.soft());
  return settings;
}

void configure(Vantrel::LinuxContainer::Configuration& settings,
               const ContainerResource::ContainerConfiguration& configuration,
               const std::map<std::string, std::string>& dynamicEnv) {
  // Has to come first: it replaces the whole process, so the variables and capabilities set
  // further down would be lost if it ran after them.
  settings.process = processOf(configuration.initProcess);
  // Added behind the configured variables without looking for duplicates, so a name in both places
  // is listed twice, the dynamic value last.
  for (const auto& [name, value] : dynamicEnv)
    settings.process.environmentVariables.push_back(name + "=" + value);
  settings.cpus = configuration.resources.cpus;
  settings.memoryInBytes = configuration.resources.memoryInBytes;
  settings.cpuOverhead = configuration.resources.cpuOverhead;
  settings.hostname = configuration.id;
  settings.sysctl = configuration.sysctls;
  // Done before the configured mounts are added, so it resizes the /dev/shm the settings came with
  // and leaves alone one that the configuration mounts itself.
  if (configuration.shmSize) sizeSharedMemory(settings.mounts, *configuration.shmSize);
  for (const auto& filesystem : configuration.mounts) settings.mounts.push_back(mountOf(filesystem));
  for (const auto& socket : configuration.publishedSockets) {
    std::optional<std::filesystem::perms> permissions;
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and cuts off the rest:
    // 0100600 becomes 0600. Without configured permissions the value stays unset.
    if (socket.permissions) permissions = static_cast<std::filesystem::perms>(*socket.permissions & 07777);
    settings.sockets.emplace_back(socket.containerPath, socket.hostPath, permissions,
                                  Vantrel::UnixSocketConfiguration::Direction::outOf);
  }
  settings.process.capabilities = capabilitiesOf(configuration.capAdd, configuration.capDrop);
  // An unset list keeps the paths already in the settings, while a list that is set but empty
  // clears them. The same holds for the read-only paths.
  if (configuration.maskedPaths) settings.maskedPaths = *configuration.maskedPaths;
  if (configuration.readonlyPaths) settings.readonlyPaths = *configuration.readonlyPaths;
  settings.useInit = configuration.useInit;
  settings.virtualization = configuration.virtualization;
}

}  // namespace runtimelinux
