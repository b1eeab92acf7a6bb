// Parsing words (never a program name) into commands and option groups.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ArgumentParser/Command.h"
#include "ArgumentParser/Declarations.h"
#include "ArgumentParser/Errors.h"

namespace ArgumentParser {

namespace detail {

// Fills the declared fields from the words and runs the validators. Throws
// UsageError, ValidationError, or CleanExit when help is asked for (its help
// is that of `command`, or of the bare declarations when there is none).
void parseDeclared(const Declarations& declarations, const std::vector<std::string>& words,
                   const CommandType* command);

// The definitions without their bindings, safe to keep after the value is gone.
std::vector<ArgumentDefinition> unbound(const Declarations& declarations);

}  // namespace detail

// An option group, or a command without its subcommands, from argument
// words: what was not given keeps its default, then validate() runs. An
// empty list gives the defaults (and validation).
template <class T>
T parse(const std::vector<std::string>& arguments) {
  if constexpr (Command<T>) {
    const CommandType& type = CommandType::of<T>();
    std::unique_ptr<ParsableCommand> command = type.make();
    Declarations declarations;
    type.declare(*command, declarations);
    detail::parseDeclared(declarations, arguments, &type);
    return std::move(static_cast<T&>(*command));
  } else {
    T value{};
    Declarations declarations;
    declarations.group(value);
    detail::parseDeclared(declarations, arguments, nullptr);
    return value;
  }
}

// A whole command line under `root`: the options of each command up to its
// subcommand, each command validated before the next is parsed; returns the
// last command reached. Errors carry the path of commands they concern.
std::unique_ptr<ParsableCommand> parseAsRoot(const CommandType& root,
                                             const std::vector<std::string>& arguments);

template <Command Root>
std::unique_ptr<ParsableCommand> parseAsRoot(const std::vector<std::string>& arguments) {
  return parseAsRoot(CommandType::of<Root>(), arguments);
}

// The declarations of a group or command as its default value makes them.
template <class T>
std::vector<ArgumentDefinition> definitions() {
  if constexpr (Command<T>) {
    const CommandType& type = CommandType::of<T>();
    std::unique_ptr<ParsableCommand> command = type.make();
    Declarations declarations;
    type.declare(*command, declarations);
    return detail::unbound(declarations);
  } else {
    T value{};
    Declarations declarations;
    declarations.group(value);
    return detail::unbound(declarations);
  }
}

}  // namespace ArgumentParser
