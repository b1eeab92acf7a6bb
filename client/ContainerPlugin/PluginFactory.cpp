/*
 * Turns a directory entry into a Plugin by checking for files at the places one layout prescribes.
 * Both factories locate the configuration through findConfigURL, decode it, and then require an
 * executable named after the entry, while a resources directory is optional. A missing piece
 * yields nothing, but a decoding error passes through to the caller. The overloads taking a name
 * check it, build the entry's path and hand over to the path overload.
 */
#include "ContainerPlugin/PluginFactory.h"

#include "ContainerPlugin/Roots.h"

namespace ContainerPlugin {

namespace {

// Anything at all counts: a file, a directory or a link that resolves.
bool somethingAt(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  return std::filesystem::exists(path, error);
}

std::optional<Plugin> makePlugin(const std::filesystem::path& configURL,
                                 const std::filesystem::path& executable,
                                 const std::filesystem::path& resources) {
  auto config = PluginConfig::fromConfigURL(configURL);
  if (!config) return std::nullopt;
  if (!somethingAt(executable)) return std::nullopt;
  return Plugin{executable, std::move(*config),
                somethingAt(resources) ? std::optional(resources) : std::nullopt};
}

}  // namespace

std::optional<std::filesystem::path> DefaultPluginFactory::findConfigURL(
    const std::filesystem::path& directory, ContainerLog::Logger& logger) {
  std::filesystem::path chosen = directory / "config.toml";
  if (!somethingAt(chosen)) {
    chosen = directory / "config.json";
    if (!somethingAt(chosen)) return std::nullopt;
  }
  if (chosen.extension() == ".json")
    logger.warning("Plugin using legacy config.json; please migrate to config.toml",
                   {{{"path", chosen.string()}}});
  return chosen;
}

std::optional<Plugin> DefaultPluginFactory::create(const std::filesystem::path& installURL) const {
  const auto configURL = findConfigURL(installURL, logger_);
  if (!configURL) return std::nullopt;
  // The entry's last component names the executable: /p/foo needs /p/foo/bin/foo. A trailing slash
  // would leave this name empty.
  const std::string name = installURL.filename().string();
  return makePlugin(*configURL, installURL / "bin" / name, installURL / "resources");
}

std::optional<Plugin> DefaultPluginFactory::create(const std::filesystem::path& parentURL,
                                                   const std::string& name) const {
  // The check must come before the join: a name such as ../x would leave parentURL, and an
  // absolute one would replace it altogether.
  validatePluginName(name);
  return create(parentURL / name);
}

std::optional<Plugin> AppBundlePluginFactory::create(const std::filesystem::path& installURL) const {
  const auto resourcesDirectory = installURL / "Contents" / "Resources";
  const auto configURL = DefaultPluginFactory::findConfigURL(resourcesDirectory, logger_);
  if (!configURL) return std::nullopt;
  // The configuration is read before the entry's name is looked at, so a
  // broken one is reported even for an entry that is no bundle.
  auto config = PluginConfig::fromConfigURL(*configURL);
  if (!config) return std::nullopt;
  const std::string entry = installURL.filename().string();
  if (entry.size() < 4 || !entry.ends_with(".app")) return std::nullopt;
  // Dropping the four characters of the suffix turns Foo.app into Foo, which must then exist as
  // Contents/MacOS/Foo.
  const std::string name = entry.substr(0, entry.size() - 4);
  const auto executable = installURL / "Contents" / "MacOS" / name;
  if (!somethingAt(executable)) return std::nullopt;
  const auto resources = resourcesDirectory / "resources";
  return Plugin{executable, std::move(*config),
                somethingAt(resources) ? std::optional(resources) : std::nullopt};
}

std::optional<Plugin> AppBundlePluginFactory::create(const std::filesystem::path& parentURL,
                                                     const std::string& name) const {
  validatePluginName(name);
  return create(parentURL / (name + ".app"));
}

}  // namespace ContainerPlugin
