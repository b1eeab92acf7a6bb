// Generated help and usage texts (80 columns, hidden items left out).
//
//   OVERVIEW: <abstract>
//
//   USAGE: container run [<options>] <image> [<arguments> ...]
//
//   ARGUMENTS:
//     <image>                 Image name
//
//   PROCESS OPTIONS:          (one section per titled option group)
//     -e, --env <env>         Set environment variables ...
//
//   OPTIONS:
//     --debug                 Enable debug output
//     -h, --help              Show help information.
//
//   CONTAINER SUBCOMMANDS:    ("SUBCOMMANDS:" for ungrouped ones)
//     list, ls                List containers
#pragma once

#include <string>
#include <vector>

#include "ArgumentParser/Command.h"
#include "ArgumentParser/Declarations.h"

namespace ArgumentParser {

// The help of the last command of `path` (root first), without a final line break.
std::string helpMessage(const std::vector<const CommandType*>& path);

// The help of `command` as reached from `root`; of the command alone when it
// is not under root.
std::string helpMessage(const CommandType& root, const CommandType& command);

// The help of an option group's declarations.
std::string helpMessage(const std::vector<ArgumentDefinition>& definitions);

// The usage of the last command of `path`, names of the path first:
// "container run [<options>] <image> [<arguments> ...]".
std::string usageLine(const std::vector<const CommandType*>& path);

// The commands from root down to `command` (both included); empty when
// `command` is not under root.
std::vector<const CommandType*> commandPath(const CommandType& root, const CommandType& command);

}  // namespace ArgumentParser
