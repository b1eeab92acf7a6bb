/*
 * Handles command lines that match no built-in command. run() builds the plugin loader, then
 * either prints the help or passes the words to dispatch(), which ends in an exec or an exception.
 * A missing loader travels as a null pointer, and both branches have to cope with it.
 */
#include "ContainerCommands/DefaultCommand.h"

#include "ArgumentParser/Errors.h"
#include "ContainerCommands/Application.h"
#include "ContainerCommands/PluginLoaderSource.h"
#include "ContainerCommands/ProcessExit.h"
#include "ContainerPlugin/PluginLoader.h"
#include "ContainerVersion/CommandLine.h"

namespace ContainerCommands {

using ArgumentParser::UsageError;

ArgumentParser::CommandConfiguration DefaultCommand::configuration() {
  return {.shouldDisplay = false};
}

void DefaultCommand::declare(ArgumentParser::Declarations& d) {
  d.group(logOptions, {.hidden = true});
  d.argument(remaining, "remaining",
             {.required = false, .parsing = ArgumentParser::ArrayParsing::captureForPassthrough});
}

void DefaultCommand::run() {
  ContainerLog::Logger logger = log();
  // Kept in this frame because the help and dispatch() receive only a pointer into it.
  const std::optional<ContainerPlugin::PluginLoader> loader = makePluginLoader(logger);
  if (remaining.empty()) {
    Application::printModifiedHelpText(loader ? &*loader : nullptr);
    return;
  }
  dispatch(loader ? &*loader : nullptr);
}

std::vector<std::string> DefaultCommand::pluginLocations(const std::string& name) {
  // An executable at /usr/local/bin/container gives the prefix /usr/local.
  const std::filesystem::path prefix =
      ContainerVersion::CommandLine::executablePath().parent_path().parent_path();
  return {(ContainerPlugin::PluginLoader::userPluginsDir(prefix) / name).string(),
          (prefix / "libexec" / "container" / "plugins" / name).string()};
}

// Needs at least one word in remaining, which run() ensures before calling.
void DefaultCommand::dispatch(const ContainerPlugin::PluginLoader* loader) const {
  const std::string& word = remaining.front();
  // Must precede the next check, as front() may not be called on an empty string.
  if (word.empty()) throw UsageError("unknown argument '" + word + "'");
  if (word.front() == '-') throw UsageError("unknown option '" + word + "'");

  std::string locations;
  // The separator goes only between entries, because the messages below already write "  - "
  // before the first.
  for (const std::string& location : pluginLocations(word))
    locations += (locations.empty() ? "" : "\n  - ") + location;
  if (!loader)
    throw UsageError(
        "Plugins are unavailable. Start the container system services and retry:\n\n"
        "    container system start\n\n"
        "Check to see that the plugin exists under:\n  - " +
        locations + "\n");

  const std::optional<ContainerPlugin::Plugin> plugin = loader->findPlugin(word, nullptr);
  // A plugin that exists but is not a command-line one is reported as not found.
  if (!plugin || !plugin->config.isCLI())
    throw UsageError("Plugin 'container-" + word +
                     "' not found.\n\n"
                     "- If system services are not running, start them with: container system start\n"
                     "- If the plugin isn't installed, ensure it exists under:\n\n"
                     "Check to see that the plugin exists under:\n  - " +
                     locations + "\n");

  // The plugin handles interruption itself.
  restoreDefaultSignalDispositions();
  plugin->exec(remaining);
  // Reached only if exec comes back; the throw keeps the promise of [[noreturn]].
  throw std::logic_error("a plugin exec returned");
}

}  // namespace ContainerCommands
