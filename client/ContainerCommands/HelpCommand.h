// The root's hidden `help` command: `container help` prints the root help,
// `container help image ls` the help of that command.
#pragma once

#include <string>
#include <vector>

#include "ArgumentParser/Command.h"
#include "ArgumentParser/Declarations.h"
#include "ContainerCommands/AsyncLoggableCommand.h"

namespace ContainerCommands {

struct HelpCommand : AsyncLoggableCommand {
  // The words naming a command, from the root down.
  std::vector<std::string> subcommandPath{};

  static ArgumentParser::CommandConfiguration configuration();
  void declare(ArgumentParser::Declarations& d);
  void run() override;

  // The command the words name, from the root down, each word matching a
  // child's command name or one of its aliases exactly; none when a word
  // matches no child.
  static const ArgumentParser::CommandType* resolveSubcommand(const std::vector<std::string>& path);

 private:
  static std::vector<const ArgumentParser::CommandType*> childSubcommands(
      const ArgumentParser::CommandType& command);
};

}  // namespace ContainerCommands
