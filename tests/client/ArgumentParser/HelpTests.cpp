/*
 * Compares generated help screens and usage lines, character for character, with texts written out
 * in full. The commands come from the sample tree: its configurations supply names, overviews and
 * subcommands, its declarations supply arguments and options. A command is found by its path from
 * root, and that path also gives the words of the usage line. A changed name, help text or default
 * in the sample files therefore has to be matched here.
 */
#include <gtest/gtest.h>

#include <string>

#include "ArgumentParser/ArgumentParser.h"
#include "SampleCommands.h"

namespace {

using ArgumentParser::CommandType;

using sample::root;

// Fallback is registered under root too, but its shouldDisplay = false keeps it out of these
// lists. --version is listed because root's configuration sets a version.
TEST(ArgumentParserHelp, RootListsVisibleSubcommandsByGroup) {
  EXPECT_EQ(ArgumentParser::helpMessage({&root}),
            "OVERVIEW: A container platform\n"
            "\n"
            "USAGE: container [--debug] <subcommand>\n"
            "\n"
            "OPTIONS:\n"
            "  --debug                 Enable debug output\n"
            "  --version               Show the version.\n"
            "  -h, --help              Show help information.\n"
            "\n"
            "CONTAINER SUBCOMMANDS:\n"
            "  run                     Run a container\n"
            "  list, ls                List containers\n"
            "  delete, rm              Delete one or more containers\n"
            "  inspect                 Display information about one or more containers\n"
            "\n"
            "IMAGE SUBCOMMANDS:\n"
            "  image, i                Manage images\n"
            "\n"
            "  See 'container <subcommand> --help' for detailed help.");
}

// Help texts start after 26 characters. The --env line is 78 long and the next word, inherit,
// would make it 86, so it wraps. `-w, --workdir, --cwd <dir>` is 28 wide with its indent, so its
// help moves to the next line. --no-inner is declared after the inner group but stays in its own
// section, ahead of that group's.
TEST(ArgumentParserHelp, TitledGroupsAreSectionsAndLongTextsWrap) {
  EXPECT_EQ(ArgumentParser::helpMessage(root, CommandType::of<sample::Run>()),
            "OVERVIEW: Run a container\n"
            "\n"
            "USAGE: container run [<options>] <image> [<arguments> ...]\n"
            "\n"
            "ARGUMENTS:\n"
            "  <image>                 Image name\n"
            "  <arguments>             Container init process arguments\n"
            "\n"
            "RUN OPTIONS:\n"
            "  -e, --env <env>         Set environment variables (key=value, or just key to\n"
            "                          inherit from host)\n"
            "  --uid <uid>             Set the user ID\n"
            "  -i, --interactive       Keep standard input open\n"
            "  -t, --tty               Open a TTY\n"
            "  -w, --workdir, --cwd <dir>\n"
            "                          Working directory\n"
            "  -c, --count <count>     How many (default: 3)\n"
            "  --arch <arch>           Architectures (default: arm64)\n"
            "  --colour <colour>       Colour (values: red, green) (default: red)\n"
            "  --enable-cache/--disable-cache\n"
            "                          Use the cache\n"
            "  --kernel <kernel>       Kernel path\n"
            "  --timeout <timeout>     Seconds\n"
            "  --no-inner              No inner options\n"
            "\n"
            "INNER OPTIONS:\n"
            "  --tag <tag>             Add a tag\n"
            "  --domain <domain>       Default domain\n"
            "\n"
            "OPTIONS:\n"
            "  --debug                 Enable debug output\n"
            "  -h, --help              Show help information.");
}

TEST(ArgumentParserHelp, DiscussionsFollowTheirHelpAndHiddenItemsAreLeftOut) {
  EXPECT_EQ(ArgumentParser::helpMessage(root, CommandType::of<sample::Delete>()),
            "OVERVIEW: Delete one or more containers\n"
            "\n"
            "USAGE: container delete [--force] [--debug] [<container-ids> ...]\n"
            "\n"
            "ARGUMENTS:\n"
            "  <container-ids>         Container IDs\n"
            "                          IDs are matched exactly.\n"
            "                          Running containers need --force.\n"
            "\n"
            "OPTIONS:\n"
            "  -f, --force             Delete running containers too\n"
            "  --debug                 Enable debug output\n"
            "  -h, --help              Show help information.");
  // Fallback sets neither a name nor an abstract, so the usage line stops at container and there
  // is no overview. Its hidden logging group leaves --debug out.
  EXPECT_EQ(ArgumentParser::helpMessage(root, CommandType::of<sample::Fallback>()),
            "USAGE: container [<remaining> ...]\n"
            "\n"
            "ARGUMENTS:\n"
            "  <remaining>\n"
            "\n"
            "OPTIONS:\n"
            "  -h, --help              Show help information.");
}

TEST(ArgumentParserHelp, NestedCommandsShowTheirWholePath) {
  // --debug appears once, although each of the three commands on the path declares it.
  EXPECT_EQ(
      ArgumentParser::usageLine(ArgumentParser::commandPath(root, CommandType::of<sample::ImageList>())),
      "container image list [--debug]");
  // With the arguments swapped, root cannot be reached from Image, which gives an empty path.
  EXPECT_TRUE(ArgumentParser::commandPath(CommandType::of<sample::Image>(), root).empty());
}

}  // namespace
