/*
 * Makes command values, lists a command's subcommands, and lets a command without its own run()
 * answer with help.
 */
#include "ArgumentParser/Command.h"

#include "ArgumentParser/Errors.h"

namespace ArgumentParser {

void ParsableCommand::run() {
  if (parsedType_) throw CleanExit::helpRequest(*parsedType_);
  throw CleanExit::helpRequest();
}

std::unique_ptr<ParsableCommand> CommandType::make() const {
  std::unique_ptr<ParsableCommand> command = make_();
  // The inherited run() reads this to ask for this command's help; without it the root's help
  // would be shown.
  command->parsedType_ = this;
  return command;
}

std::vector<const CommandType*> CommandType::children() const {
  const CommandConfiguration& config = configuration();
  std::vector<const CommandType*> result = config.subcommands;
  for (const CommandGroup& group : config.groupedSubcommands)
    result.insert(result.end(), group.subcommands.begin(), group.subcommands.end());
  return result;
}

}  // namespace ArgumentParser
