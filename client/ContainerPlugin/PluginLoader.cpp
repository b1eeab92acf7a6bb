/*
 * Scans plugin directories through the configured factories and turns service plugins into launchd
 * jobs. The help text and the lookup by executable both start from a full findPlugins scan,
 * whereas the lookup by name asks the factories directly. Nothing is cached, so a later call sees
 * changes on disk. Registration builds a filtered environment and an argument list, writes them to
 * a property list in the plugin's state directory and hands that file to ServiceManager.
 */
#include "ContainerPlugin/PluginLoader.h"

#include <unistd.h>

#include <cstdlib>

#include "ContainerPlugin/LaunchPlist.h"
#include "ContainerPlugin/ServiceManager.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/AtomicFile.h"

extern char** environ;

namespace ContainerPlugin {

namespace {

// A VantrelError gives its own description; other exceptions fall back to what(). The cast works
// on the dynamic type, so callers may catch plain std::exception.
std::string errorText(const std::exception& error) {
  if (const auto* vantrel = dynamic_cast<const VantrelError*>(&error)) return vantrel->description();
  return error.what();
}

bool somethingAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Whether the entry is a directory, or a link whose target is one.
bool isCandidate(const std::filesystem::path& entry) {
  std::error_code error;
  if (std::filesystem::is_directory(entry, error)) return true;
  if (!std::filesystem::is_symlink(entry, error)) return false;
  const auto target = std::filesystem::canonical(entry, error);
  return !error && std::filesystem::is_directory(target, error);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // Splitting at the first equals sign keeps later ones in the value: A=b=c gives A with b=c.
    // Entries without one are skipped, and emplace keeps the first of duplicate names.
    if (equals != std::string::npos) entries.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return entries;
}

// The name padded with spaces or cut to 24 UTF-16 code units.
std::string helpColumn(const std::string& name) {
  constexpr std::size_t width = 24;
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size() && units < width;) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // The lead byte alone gives the sequence length, so the name is taken to be valid UTF-8.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Code points that need four UTF-8 bytes take two UTF-16 units; shorter sequences take one.
    const std::size_t needed = length == 4 ? 2 : 1;
    // With 23 units used, a four-byte character would reach 25, so a replacement character fills
    // the last unit and the loop ends. Units therefore never exceed the width, and the padding
    // below cannot underflow.
    if (units + needed > width) {
      out += "\xEF\xBF\xBD";  // half of a surrogate pair has no UTF-8 form
      ++units;
      break;
    }
    out.append(name, i, length);
    units += needed;
    i += length;
  }
  out.append(width - units, ' ');
  return out;
}

}  // namespace

const std::set<std::string>& PluginLoader::proxyKeys() {
  static const std::set<std::string> keys = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
  return keys;
}

const std::set<std::string>& PluginLoader::trustRootKeys() {
  static const std::set<std::string> keys = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};
  return keys;
}

// The last initialiser reads the member appRoot_, because the parameter of similar name has been
// moved from by then. This depends on appRoot_ being declared before pluginResourceRoot_ in the
// class.
PluginLoader::PluginLoader(std::filesystem::path appRoot, std::filesystem::path installRoot,
                           std::optional<std::filesystem::path> logRoot,
                           std::vector<std::filesystem::path> pluginDirectories,
                           std::vector<std::shared_ptr<const PluginFactory>> pluginFactories,
                           std::optional<ContainerLog::Logger> log)
    : appRoot_(std::move(appRoot)),
      installRoot_(std::move(installRoot)),
      logRoot_(std::move(logRoot)),
      pluginDirectories_(std::move(pluginDirectories)),
      pluginFactories_(std::move(pluginFactories)),
      log_(std::move(log)),
      pluginResourceRoot_(appRoot_ / "plugin-state") {
  std::filesystem::create_directories(pluginResourceRoot_);
}

std::filesystem::path PluginLoader::userPluginsDir(const std::filesystem::path& installRoot) {
  const auto path = installRoot / "libexec" / "container-plugins";
  std::error_code error;
  // The weak form resolves the part of the path that exists, so the directory need not have been
  // created yet.
  const auto resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path : resolved;
}

void PluginLoader::warn(const std::string& message, ContainerLog::Metadata metadata) const {
  if (log_) log_->warning(message, std::move(metadata));
}

std::vector<Plugin> PluginLoader::findPlugins() const {
  std::vector<Plugin> plugins;
  std::set<std::string> seen;
  // Directory order sets precedence: a plugin in an earlier directory hides one of the same name
  // in a later one. Within one directory the iteration order is unspecified.
  for (const auto& directory : pluginDirectories_) {
    if (!somethingAt(directory)) continue;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(directory, error);
    if (error) continue;
    std::vector<std::filesystem::path> candidates;
    for (std::filesystem::directory_iterator it(resolved, error), end; !error && it != end;
         it.increment(error)) {
      const auto entry = it->path();
      if (entry.filename().string().starts_with(".")) continue;
      if (isCandidate(entry)) candidates.push_back(entry);
    }
    // A listing that fails partway drops the whole directory, including the candidates gathered so
    // far.
    if (error) continue;

    for (const auto& candidate : candidates) {
      std::optional<Plugin> first;
      bool failed = false;
      // The loop goes on after a match, so an exception from a later factory still rejects the
      // candidate. Otherwise the first factory to produce a plugin wins.
      for (const auto& factory : pluginFactories_) {
        try {
          auto plugin = factory->create(candidate);
          if (plugin && !first) first = std::move(plugin);
        } catch (const std::exception& thrown) {
          warn("not installing plugin with invalid configuration",
               {{"path", candidate.string()}, {"error", errorText(thrown)}});
          failed = true;
          break;
        }
      }
      if (failed) continue;
      if (!first) {
        warn("not installing plugin with missing configuration", {{"path", candidate.string()}});
        continue;
      }
      // A name is recorded only once a plugin has been made, so an entry with a broken
      // configuration does not block a valid one of the same name further on.
      if (!seen.insert(first->name()).second) {
        warn("not installing shadowed plugin", {{"path", candidate.string()}, {"name", first->name()}});
        continue;
      }
      plugins.push_back(std::move(*first));
    }
  }
  return plugins;
}

// Tries every factory in one directory before moving to the next and returns the first match. An
// exception ends the whole search, unlike in findPlugins, so a broken plugin is not silently
// replaced by one from a later directory. An invalid name ends here too, as a warning and no
// result; a null log suppresses the warning.
std::optional<Plugin> PluginLoader::findPlugin(const std::string& name, ContainerLog::Logger* log) const {
  for (const auto& directory : pluginDirectories_) {
    for (const auto& factory : pluginFactories_) {
      try {
        if (auto plugin = factory->create(directory, name)) return plugin;
      } catch (const std::exception& thrown) {
        if (log)
          log->warning("not installing plugin with invalid configuration",
                       {{{"name", name}, {"error", errorText(thrown)}}});
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<Plugin> PluginLoader::findPlugin(const std::filesystem::path& forExecutable) const {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(forExecutable, error);
  if (error) return std::nullopt;
  for (auto& plugin : findPlugins()) {
    // Both sides are resolved to canonical paths, so a plugin started through a link still
    // matches. A plugin whose binary cannot be resolved is passed over.
    const auto candidate = std::filesystem::canonical(plugin.binaryURL, error);
    if (!error && candidate.string() == wanted.string()) return plugin;
  }
  return std::nullopt;
}

std::string PluginLoader::alterCLIHelpText(const std::string& original) const {
  std::vector<Plugin> commandLinePlugins;
  for (auto& plugin : findPlugins())
    if (plugin.config.isCLI()) commandLinePlugins.push_back(std::move(plugin));
  if (commandLinePlugins.empty()) return original;

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= original.size()) {
    const auto end = original.find('\n', start);
    const std::string line =
        original.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty lines are dropped, so a text of A, a blank line and B comes out as A and B on adjacent
    // lines. Without command-line plugins the text was returned untouched above.
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.emplace_back("PLUGINS:");
  for (const auto& plugin : commandLinePlugins) {
    const std::string name = plugin.name();
    lines.push_back(name.empty() ? std::string() : "  " + helpColumn(name) + plugin.config.abstract);
  }
  std::string text;
  // The break goes before each line but the first, so the result has no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

std::map<std::string, std::string> PluginLoader::filterEnvironment(
    const std::map<std::string, std::string>& env, const std::set<std::string>& additionalAllowKeys) {
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : env)
    if (name.starts_with("CONTAINER_") || additionalAllowKeys.contains(name)) kept.emplace(name, value);
  return kept;
}

void PluginLoader::registerWithLaunchd(const Plugin& plugin,
                                       const std::optional<std::filesystem::path>& pluginStateRoot,
                                       const std::optional<std::vector<std::string>>& args,
                                       const std::optional<std::string>& instanceId, bool debug) const {
  if (!plugin.config.servicesConfig) return;
  const auto& services = *plugin.config.servicesConfig;
  const std::string label = plugin.getLaunchdLabel(instanceId);
  // The label includes the instance id when there is one, which lets several instances of a plugin
  // be told apart in the log.
  if (log_) log_->info("Registering plugin", {{{"id", label}}});

  // The file name below is fixed, so instances that share a state directory overwrite each other's
  // property list; a caller can pass pluginStateRoot to keep them apart.
  const auto stateDirectory = pluginStateRoot ? *pluginStateRoot : pluginResourceRoot_ / plugin.name();
  std::filesystem::create_directories(stateDirectory);

  std::set<std::string> passedOn = proxyKeys();
  passedOn.insert(trustRootKeys().begin(), trustRootKeys().end());
  auto environment = filterEnvironment(processEnvironment(), passedOn);
  // These assignments follow the filtering on purpose: inherited CONTAINER_ variables pass the
  // filter, and the loader's own roots must replace them.
  environment["CONTAINER_APP_ROOT"] = appRoot_.string();
  environment["CONTAINER_INSTALL_ROOT"] = installRoot_.string();
  // A relative log root is made absolute against this process's working directory, since the job
  // may run in another. Without a log root, an inherited CONTAINER_LOG_ROOT stays as it was.
  if (logRoot_) environment["CONTAINER_LOG_ROOT"] = std::filesystem::absolute(*logRoot_).string();

  // Given args replace the default start word instead of following it. With no args, a resource
  // directory /r and debug on, the list is the binary, start, --resources, /r, --debug, and then
  // the configured default arguments.
  std::vector<std::string> arguments = {plugin.binaryURL.string()};
  if (args)
    arguments.insert(arguments.end(), args->begin(), args->end());
  else
    arguments.emplace_back("start");
  if (plugin.resourceURL) {
    arguments.emplace_back("--resources");
    arguments.push_back(plugin.resourceURL->string());
  }
  if (debug) arguments.emplace_back("--debug");
  arguments.insert(arguments.end(), services.defaultArguments.begin(), services.defaultArguments.end());

  LaunchPlist::Options options;
  options.environment = std::move(environment);
  options.limitLoadToSessionType =
      std::vector{LaunchPlist::Domain::Aqua, LaunchPlist::Domain::Background, LaunchPlist::Domain::System};
  options.runAtLoad = services.runAtLoad;
  options.machServices = plugin.getMachServices(instanceId);
  const LaunchPlist plist(label, arguments, std::move(options));
  const auto plistPath = stateDirectory / "service.plist";
  // The file must be complete before registration, because launchd is given just its path.
  VantrelOS::writePrivateFile(plistPath, plist.encode());

  ServiceManager::registerService(plistPath);
}

void PluginLoader::deregisterWithLaunchd(const Plugin& plugin,
                                         const std::optional<std::string>& instanceId) const {
  if (!plugin.config.servicesConfig) return;
  // Asking for the domain runs the launcher and can throw. The target joins domain and label, as
  // in gui/501/label, and the instance id must equal the one used at registration.
  const std::string domain = ServiceManager::getDomainString();
  const std::string target = domain + "/" + plugin.getLaunchdLabel(instanceId);
  if (log_) log_->info("Deregistering plugin", {{{"id", "com.veduv.container." + plugin.name()}}});
  ServiceManager::deregister(target);
}

}  // namespace ContainerPlugin
