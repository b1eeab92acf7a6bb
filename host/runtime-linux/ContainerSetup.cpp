#include "ContainerSetup.h"

#include <type_traits>
#include <variant>

namespace runtimelinux {

using ContainerResource::Filesystem;

Vantrel::Mount mountOf(const Filesystem& filesystem) {
  return std::visit(
      [&](const auto& type) {
        using Type = std::decay_t<decltype(type)>;
        if constexpr (std::is_same_v<Type, Filesystem::FSType::Block> ||
                      std::is_same_v<Type, Filesystem::FSType::Volume>)
          return Vantrel::Mount::block(type.format, filesystem.source, filesystem.destination,
                                       filesystem.options);
        else if constexpr (std::is_same_v<Type, Filesystem::FSType::Virtiofs>)
          return Vantrel::Mount::share(filesystem.source, filesystem.destination, filesystem.options);
        else
          return Vantrel::Mount::any("tmpfs", "tmpfs", filesystem.destination, filesystem.options);
      },
      filesystem.type.value());
}

Vantrel::LinuxProcessConfiguration processOf(const ContainerResource::ProcessConfiguration& process) {
  Vantrel::LinuxProcessConfiguration settings;
  settings.arguments = {process.executable};
  settings.arguments.insert(settings.arguments.end(), process.arguments.begin(), process.arguments.end());
  settings.environmentVariables = process.environment;
  if (!process.workingDirectory.empty()) settings.workingDirectory = process.workingDirectory;
  settings.terminal = process.terminal;
  if (const auto* ids =
          std::get_if<ContainerResource::ProcessConfiguration::User::Id>(&process.user.value())) {
    settings.user.uid = ids->uid;
    settings.user.gid = ids->gid;
  } else {
    settings.user.username =
        std::get<ContainerResource::ProcessConfiguration::User::Raw>(process.user.value()).userString;
  }
  settings.user.additionalGids = process.supplementalGroups;
  for (const auto& limit : process.rlimits)
    settings.rlimits.emplace_back(Vantrel::LinuxRLimit::Kind(limit.limit()), limit.hard(), limit.soft());
  return settings;
}

void configure(Vantrel::LinuxContainer::Configuration& settings,
               const ContainerResource::ContainerConfiguration& configuration,
               const std::map<std::string, std::string>& dynamicEnv) {
  settings.process = processOf(configuration.initProcess);
  for (const auto& [name, value] : dynamicEnv)
    settings.process.environmentVariables.push_back(name + "=" + value);
  settings.cpus = configuration.resources.cpus;
  settings.memoryInBytes = configuration.resources.memoryInBytes;
  settings.cpuOverhead = configuration.resources.cpuOverhead;
  settings.hostname = configuration.id;
  settings.sysctl = configuration.sysctls;
  for (const auto& filesystem : configuration.mounts) settings.mounts.push_back(mountOf(filesystem));
  if (configuration.dns) {
    Vantrel::DNS dns;
    dns.nameservers = configuration.dns->nameservers();
    dns.domain = configuration.dns->domain();
    dns.searchDomains = configuration.dns->searchDomains();
    dns.options = configuration.dns->options();
    settings.dns = std::move(dns);
  }
  if (configuration.maskedPaths) settings.maskedPaths = *configuration.maskedPaths;
  if (configuration.readonlyPaths) settings.readonlyPaths = *configuration.readonlyPaths;
  settings.useInit = configuration.useInit;
  settings.virtualization = configuration.virtualization;
}

}  // namespace runtimelinux
