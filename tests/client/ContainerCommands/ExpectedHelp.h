// The root help's command-group sections as the program prints them, for the
// tests of the plain help and of the help with plugins.
#pragma once

#include <string>
#include <vector>

namespace expectedhelp {

// Inline variables let several test programs' sources include this header without defining the
// string twice. The text ends in a single newline, so a blank line between sections has to come
// from whoever joins them.
inline const std::string overview = "OVERVIEW: A container platform for Linux\n";
inline const std::string usage = "USAGE: container [--debug] <subcommand>\n";
// Adjacent literals join into one string, so each row needs its own newline. The spaces are part
// of the comparison: descriptions start in the same column as those of the command groups below.
inline const std::string options =
    "OPTIONS:\n"
    "  --debug                 Enable debug output [environment: CONTAINER_DEBUG]\n"
    "  --version               Show the version.\n"
    "  -h, --help              Show help information.\n";

// Each group's heading and rows, in the root's order.
inline const std::vector<std::string> commandGroups = {
    "CONTAINER SUBCOMMANDS:\n"
    "  copy, cp                Copy files/folders between a container and the local\n"
    "                          filesystem\n"
    "  create                  Create a new container\n"
    "  delete, rm              Delete one or more containers\n"
    "  exec                    Run a new command in a running container\n"
    "  export                  Export a container's filesystem as a tar archive\n"
    "  inspect                 Display information about one or more containers\n"
    "  kill                    Kill or signal one or more running containers\n"
    "  list, ls                List running containers\n"
    "  logs                    Fetch container logs\n"
    "  run                     Run a container\n"
    "  start                   Start a container\n"
    "  stats                   Display resource usage statistics for containers\n"
    "  stop                    Stop one or more running containers\n"
    "  prune                   Remove all stopped containers\n",
    "IMAGE SUBCOMMANDS:\n"
    "  build                   Build an image from a Dockerfile or Containerfile\n"
    "  image, i                Manage images\n"
    "  registry, r             Manage registry logins\n",
    "MACHINE SUBCOMMANDS:\n"
    "  machine, m              Manage container machines\n",
    "VOLUME SUBCOMMANDS:\n"
    "  volume, v               Manage container volumes\n",
    "OTHER SUBCOMMANDS:\n"
    "  builder                 Manage an image builder instance\n"
    "  network, n              Manage container networks\n"
    "  system, s               Manage system components\n",
};

// The two leading spaces belong to the printed line.
inline const std::string seeSubcommandHelp = "  See 'container <subcommand> --help' for detailed help.\n";

// The sections, each group preceded by `beforeGroup`.
inline std::string groups(const std::string& beforeGroup) {
  // The separator goes before each group, the first included, and nothing follows the last. With
  // "\n" the text starts with an empty line and then "CONTAINER SUBCOMMANDS:"; with "" the groups
  // follow one another directly, as each ends in its own newline.
  std::string text;
  for (const std::string& group : commandGroups) text += beforeGroup + group;
  return text;
}

}  // namespace expectedhelp
