/*
 * Prints the general help when no words are given, or the help of the command that the words lead
 * to. The path is resolved one word at a time down the command tree from Application, and a word
 * that matches nothing becomes a usage error naming the whole path.
 */
#include "ContainerCommands/HelpCommand.h"

#include <algorithm>
#include <cstdio>

#include "ArgumentParser/Errors.h"
#include "ArgumentParser/Help.h"
#include "ContainerCommands/Application.h"
#include "ContainerCommands/PluginLoaderSource.h"
#include "ContainerPlugin/PluginLoader.h"

namespace ContainerCommands {

using ArgumentParser::CommandType;

ArgumentParser::CommandConfiguration HelpCommand::configuration() {
  return {.commandName = "help", .shouldDisplay = false};
}

void HelpCommand::declare(ArgumentParser::Declarations& d) {
  d.group(logOptions, {.hidden = true});
  d.argument(subcommandPath, "subcommandPath",
             {.required = false, .parsing = ArgumentParser::ArrayParsing::captureForPassthrough});
}

void HelpCommand::run() {
  if (subcommandPath.empty()) {
    ContainerLog::Logger logger = log();
    const std::optional<ContainerPlugin::PluginLoader> loader = makePluginLoader(logger);
    Application::printModifiedHelpText(loader ? &*loader : nullptr);
    return;
  }
  // No plugin loader is made on this path, so plugins are not consulted for the words.
  const CommandType* found = resolveSubcommand(subcommandPath);
  if (!found) {
    std::string words;
    for (const std::string& word : subcommandPath) words += (words.empty() ? "" : " ") + word;
    throw ArgumentParser::UsageError("unknown command '" + words + "'");
  }
  const std::string text = ArgumentParser::helpMessage(CommandType::of<Application>(), *found) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An empty path yields the root, and null means some word had no match; no partial match is
// returned.
const CommandType* HelpCommand::resolveSubcommand(const std::vector<std::string>& path) {
  const CommandType* current = &CommandType::of<Application>();
  for (const std::string& word : path) {
    const CommandType* match = nullptr;
    for (const CommandType* child : childSubcommands(*current)) {
      const ArgumentParser::CommandConfiguration& config = child->configuration();
      // DefaultCommand sets no commandName, so without the emptiness test an empty word would
      // match such a command. shouldDisplay is not looked at, so hidden commands can be found by
      // name.
      const bool named = !config.commandName.empty() && config.commandName == word;
      if (named || std::find(config.aliases.begin(), config.aliases.end(), word) != config.aliases.end()) {
        match = child;
        break;
      }
    }
    if (!match) return nullptr;
    current = match;
  }
  return current;
}

std::vector<const CommandType*> HelpCommand::childSubcommands(const CommandType& command) {
  return command.children();
}

}  // namespace ContainerCommands
