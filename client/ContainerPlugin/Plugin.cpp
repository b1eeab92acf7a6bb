/*
 * Derives a plugin's launchd names from its executable's file name, replaces the current process
 * with that executable, and converts the record to and from its keyed form. Both Mach service
 * lookups go through serviceName, so a name asked for by type equals the one listed for that
 * service. A plugin without a servicesConfig has no service names and no types.
 */
#include "ContainerPlugin/Plugin.h"

#include <unistd.h>

#include <cerrno>

#include "JSONCoding/FileURL.h"
#include "VantrelOS/POSIXError.h"

namespace ContainerPlugin {

namespace {
// The trailing full stop belongs to the prefix, so the next part is appended directly.
constexpr const char* labelPrefix = "com.veduv.container.";

std::string serviceName(const Plugin& plugin, PluginConfig::DaemonPluginType type,
                        const std::optional<std::string>& instanceId) {
  std::string name = labelPrefix;
  name.append(typeName(type)).append(".").append(plugin.name());
  if (instanceId) name.append(".").append(*instanceId);
  return name;
}
}  // namespace

std::string Plugin::getLaunchdLabel(const std::optional<std::string>& instanceId) const {
  std::string label = labelPrefix + name();
  // Presence is what counts: an instance id that is present but empty still adds the full stop.
  if (instanceId) label.append(".").append(*instanceId);
  return label;
}

std::vector<std::string> Plugin::getMachServices(const std::optional<std::string>& instanceId) const {
  std::vector<std::string> names;
  if (!config.servicesConfig) return names;
  // Two services of the same type yield the same name twice, since the name depends only on type,
  // plugin and instance.
  for (const auto& service : config.servicesConfig->services)
    names.push_back(serviceName(*this, service.type, instanceId));
  return names;
}

std::optional<std::string> Plugin::getMachService(const std::optional<std::string>& instanceId,
                                                  PluginConfig::DaemonPluginType type) const {
  if (!hasType(type)) return std::nullopt;
  return serviceName(*this, type, instanceId);
}

bool Plugin::hasType(PluginConfig::DaemonPluginType type) const {
  if (!config.servicesConfig) return false;
  for (const auto& service : config.servicesConfig->services)
    if (service.type == type) return true;
  return false;
}

void Plugin::exec(const std::vector<std::string>& args) const {
  std::vector<std::string> arguments = args;
  // An empty list gets one slot, so that the next line has an element to overwrite.
  if (arguments.empty()) arguments.emplace_back();
  arguments[0] = binaryURL.string();
  std::vector<char*> argv;
  // These pointers refer to the strings in the local copy, so arguments must not be changed or
  // resized between here and execvp.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  // execvp returns only on failure, and errno must be read before another call can overwrite it.
  throw VantrelOS::POSIXError(errno);
}

}  // namespace ContainerPlugin

void JSONCoding::Coding<ContainerPlugin::Plugin>::encode(Encoder& e, const ContainerPlugin::Plugin& value) {
  e.encode("binaryURL", JSONCoding::fileURLString(value.binaryURL));
  e.encode("config", value.config);
  if (value.resourceURL) e.encode("resourceURL", JSONCoding::fileURLString(*value.resourceURL));
}

ContainerPlugin::Plugin JSONCoding::Coding<ContainerPlugin::Plugin>::decode(const Decoder& d) {
  d.requireObject();
  auto path = [](const Decoder& member) {
    const auto text = member.decode<std::string>();
    auto parsed = JSONCoding::pathFromFileURL(text);
    if (!parsed) member.dataCorrupted("Invalid URL string.");
    return *parsed;
  };
  ContainerPlugin::Plugin plugin;
  plugin.binaryURL = path(d.member("binaryURL"));
  plugin.config = d.decode<ContainerPlugin::PluginConfig>("config");
  // A missing key leaves the path unset, which mirrors encode leaving the key out.
  if (d.contains("resourceURL")) plugin.resourceURL = path(d.member("resourceURL"));
  return plugin;
}
