// The root's hidden default: takes every word from the first one the root
// does not know, and hands them to the command-line plugin of that name by
// replacing this process with the plugin. With no words it prints the help.
#pragma once

#include <string>
#include <vector>

#include "ArgumentParser/Command.h"
#include "ArgumentParser/Declarations.h"
#include "ContainerCommands/AsyncLoggableCommand.h"

namespace ContainerPlugin {
class PluginLoader;
}

namespace ContainerCommands {

struct DefaultCommand : AsyncLoggableCommand {
  // The plugin name followed by the plugin's own arguments, verbatim.
  std::vector<std::string> remaining{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;

  // The two places a plugin named `name` is looked for, as messages list
  // them: "<prefix>/libexec/container-plugins/<name>" (links resolved) and
  // "<prefix>/libexec/container/plugins/<name>", where the prefix is the
  // running executable's directory's parent.
  static std::vector<std::string> pluginLocations(const std::string& name);

  // Everything after finding the loader: the checks of the first word, the
  // plugin look-up and the exec. Returns only by throwing.
  [[noreturn]] void dispatch(const ContainerPlugin::PluginLoader* loader) const;
};

}  // namespace ContainerCommands
