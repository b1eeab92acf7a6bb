// Commands: a command is a type derived from ParsableCommand with a
// default constructor, a static `configuration()` and, for its options and
// arguments, a `declare` member (see Declarations.h). Commands nest through
// the subcommands of their configuration.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <vector>

#include "ArgumentParser/Declarations.h"

namespace ArgumentParser {

class CommandType;

struct CommandGroup {
  std::string name{};  // shown as "<NAME> SUBCOMMANDS:"
  std::vector<const CommandType*> subcommands{};
};

struct CommandConfiguration {
  std::string commandName{};  // empty: reachable only through an alias or as the default
  std::string abstract{};
  std::string usage{};  // empty: generated from the declarations
  std::string discussion{};
  std::string version{};  // non-empty: the command answers --version with it
  bool shouldDisplay = true;
  std::vector<const CommandType*> subcommands{};
  std::vector<CommandGroup> groupedSubcommands{};
  // Takes the words from the first one that is neither an option of this
  // command nor a subcommand's name.
  const CommandType* defaultSubcommand = nullptr;
  std::vector<std::string> aliases{};
};

class ParsableCommand {
 public:
  virtual ~ParsableCommand() = default;

  // A command that only groups subcommands keeps this: run without a
  // subcommand, it asks for its own help (CleanExit).
  virtual void run();

  // The type the parser made this value as; none for a value made otherwise.
  const CommandType* parsedType() const { return parsedType_; }

 protected:
  ParsableCommand() = default;
  ParsableCommand(const ParsableCommand&) = default;
  ParsableCommand& operator=(const ParsableCommand&) = default;

 private:
  friend class CommandType;
  const CommandType* parsedType_ = nullptr;
};

template <class T>
concept Command = std::derived_from<T, ParsableCommand> && std::default_initializable<T> && requires {
  { T::configuration() } -> std::convertible_to<CommandConfiguration>;
};

// What the parser knows of a command type; one per type, for the process.
class CommandType {
 public:
  template <Command T>
  static const CommandType& of();

  // Made on first use and kept for the process.
  const CommandConfiguration& configuration() const { return configuration_(); }

  // A default value of the type, not yet declared.
  std::unique_ptr<ParsableCommand> make() const;
  // Declares the value's fields (and registers its validate()).
  void declare(ParsableCommand& command, Declarations& declarations) const {
    declare_(command, declarations);
  }

  // The ungrouped subcommands, then each group's members, in order.
  std::vector<const CommandType*> children() const;

  CommandType(const CommandType&) = delete;
  CommandType& operator=(const CommandType&) = delete;

 private:
  using Configure = const CommandConfiguration& (*)();
  using Make = std::unique_ptr<ParsableCommand> (*)();
  using Declare = void (*)(ParsableCommand&, Declarations&);

  CommandType(Configure configure, Make make, Declare declare)
      : configuration_(configure), make_(make), declare_(declare) {}

  Configure configuration_;
  Make make_;
  Declare declare_;
};

template <Command T>
const CommandType& CommandType::of() {
  static const CommandType type(
      []() -> const CommandConfiguration& {
        static const CommandConfiguration configuration = T::configuration();
        return configuration;
      },
      []() -> std::unique_ptr<ParsableCommand> { return std::make_unique<T>(); },
      [](ParsableCommand& command, Declarations& declarations) {
        declarations.group(static_cast<T&>(command));
      });
  return type;
}

// For configurations: `.subcommands = {command<List>(), command<Inspect>()}`.
template <Command T>
const CommandType* command() {
  return &CommandType::of<T>();
}

}  // namespace ArgumentParser
