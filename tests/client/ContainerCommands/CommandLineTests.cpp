// The real `container` program: help texts, errors and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ExpectedHelp.h"
#include "PrivateFolders.h"
#include "TestSupport.h"

namespace {

// The arguments are taken by value because the program's path is put in front of them. Whatever
// the run gave, failures included, comes back in the CommandResult; this helper itself judges
// nothing.
testsupport::CommandResult container(std::vector<std::string> arguments, const std::string& input = {}) {
  // It must be a named local: it then lives until the return value has been built, so the folders
  // are there for the whole run. A fresh one is made per call, also for the runs inside one loop.
  const commandtest::PrivateFolders folders;
  // Callers write just what a user types after `container`. The empty list thus becomes a command
  // line of one word, the program alone.
  arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
  return testsupport::runCommand(arguments, input);
}

// The library's layout has one empty line between sections; the root help
// adds one more before each command group.
const std::string rootHelp = expectedhelp::overview + "\n" + expectedhelp::usage + "\n" +
                             expectedhelp::options + expectedhelp::groups("\n\n") + "\n" +
                             expectedhelp::seeSubcommandHelp;

// Without the running services there is no plugin loader.
const std::string rootHelpWithoutPlugins =
    rootHelp + "\nPLUGINS: not available, run `container system start`\n";

// Covers four ways to ask for the root help, which must agree to the last byte, and then a command
// line just outside that set.
TEST(ContainerProgram, TheRootHelpTakesTheSameRoadEveryWay) {
  // The first entry, {}, is the program started with no words at all. It must give the same text
  // and the same status 0 as a request for help, not a usage error.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    const testsupport::CommandResult result = container(arguments);
    // The label for a failure message. The empty list needs its own, since arguments[0] does not
    // exist there.
    const std::string line = arguments.empty() ? "(none)" : arguments[0];
    EXPECT_EQ(result.exitStatus, 0) << line;
    // The notice about the plugins is part of the help on standard output. The services being down
    // must neither reach standard error nor change the status.
    EXPECT_EQ(result.standardOutput, rootHelpWithoutPlugins) << line;
    EXPECT_EQ(result.standardError, "") << line;
  }
  // Three words are no root help request: the parser's own help, unchanged.
  const testsupport::CommandResult debugHelp = container({"--debug", "--help"});
  EXPECT_EQ(debugHelp.exitStatus, 0);
  // The plugin notice belongs to the root help request alone, so this longer line must not carry
  // it, in whatever form.
  EXPECT_EQ(debugHelp.standardOutput.find("PLUGINS"), std::string::npos);
  // This help comes in the library's layout: one empty line before the first command group, where
  // rootHelp has two. The text searched for spans the end of the options and the group's title, so
  // an added empty line would make it fail.
  EXPECT_NE(debugHelp.standardOutput.find(
                "-h, --help              Show help information.\n\nCONTAINER SUBCOMMANDS:"),
            std::string::npos)
      << debugHelp.standardOutput;
}

// A fresh machine: no runtime directory set and none made under /tmp yet. The
// program gets a /tmp of its own (a new mount namespace) so that the
// machine's own is neither used nor touched.
TEST(ContainerProgram, TheRootHelpOnAFreshMachineIsTheHelpAlone) {
  // Making a mount namespace and mounting a tmpfs in it take privileges. Without them the test is
  // skipped, which keeps it from reporting a failure of the program that is really one of the
  // surroundings.
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a mount namespace with an empty /tmp";
  // This run goes past container() because it needs an environment of its own. The word after the
  // script becomes $0 of `sh -c`, so the program's path needs no quoting inside the script. The &&
  // chain stops before the program if the mount fails, and exec makes the status seen here the
  // program's own.
  const testsupport::CommandResult result = testsupport::runCommand(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs fresh /tmp && mkdir /tmp/home && exec env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME "
       "-u XDG_DATA_HOME HOME=/tmp/home \"$0\" --help",
       CONTAINER_EXECUTABLE});
  EXPECT_EQ(result.exitStatus, 0);
  // The text is the same as with a runtime directory set: its absence must add no warning here and
  // none on standard error below.
  EXPECT_EQ(result.standardOutput, rootHelpWithoutPlugins);
  EXPECT_EQ(result.standardError, "");
}

// Builds the whole help of a command group for an exact comparison. The names are the full path
// after `container`, such as "system dns", and appear in the usage and in the last line. The rows
// must end with a newline, as the one added after them makes the empty line. Descriptions start at
// column 27, and so do their continuation lines.
std::string groupHelp(const std::string& names, const std::string& abstract, const std::string& rows) {
  return "OVERVIEW: " + abstract +
         "\n"
         "\n"
         "USAGE: container " +
         names +
         " [--debug] <subcommand>\n"
         "\n"
         "OPTIONS:\n"
         "  --debug                 Enable debug output [environment: CONTAINER_DEBUG]\n"
         "  -h, --help              Show help information.\n"
         "\n"
         "SUBCOMMANDS:\n" +
         rows +
         "\n"
         "  See 'container " +
         names + " <subcommand> --help' for detailed help.\n";
}

// A group without a subcommand is a request for its help, not an error. The group's words, the
// same words with --help, and the alias must all print one text.
TEST(ContainerProgram, EachGroupAloneShowsItsHelp) {
  struct Group {
    std::vector<std::string> words;
    // Stays empty where no alias is tried, as for builder. For a nested group just the first word
    // is shortened: "system dns" becomes "s dns".
    std::vector<std::string> aliasWords;
    std::string expected;
  };
  // The texts are compared whole, so the order of the rows counts too. It is not alphabetical and
  // differs between groups: image has inspect before list, volume has it after.
  const std::vector<Group> groups = {
      {{"image"},
       {"i"},
       groupHelp("image", "Manage images",
                 "  delete, rm              Delete one or more images\n"
                 "  inspect                 Display information about one or more images\n"
                 "  list, ls                List images\n"
                 "  load                    Load images from an OCI compatible tar archive\n"
                 "  prune                   Remove unused or all images\n"
                 "  pull                    Pull an image\n"
                 "  push                    Push an image\n"
                 "  save                    Save one or more images as an OCI compatible tar\n"
                 "                          archive\n"
                 "  tag                     Create a new reference for an existing image\n")},
      {{"registry"},
       {"r"},
       groupHelp("registry", "Manage registry logins",
                 "  login                   Log in to a registry\n"
                 "  logout                  Log out from a registry\n"
                 "  list, ls                List image registry logins\n")},
      {{"volume"},
       {"v"},
       groupHelp("volume", "Manage container volumes",
                 "  create                  Create a new volume\n"
                 "  delete, rm              Delete one or more volumes\n"
                 "  list, ls                List volumes\n"
                 "  inspect                 Display information about one or more volumes\n"
                 "  prune                   Remove volumes with no container references\n")},
      {{"network"},
       {"n"},
       groupHelp("network", "Manage container networks",
                 "  create                  Create a new network\n"
                 "  delete, rm              Delete one or more networks\n"
                 "  list, ls                List networks\n"
                 "  inspect                 Display information about one or more networks\n"
                 "  prune                   Remove networks with no container connections\n")},
      {{"builder"},
       {},
       groupHelp("builder", "Manage an image builder instance",
                 "  start                   Start the builder container\n"
                 "  status                  Display the builder container status\n"
                 "  stop                    Stop the builder container\n"
                 "  delete, rm              Delete the builder container\n")},
      {{"system"},
       {"s"},
       groupHelp("system", "Manage system components",
                 "  df                      Show disk usage for images, containers, and volumes\n"
                 "  dns                     Manage local DNS domains\n"
                 "  kernel                  Manage the default kernel configuration\n"
                 "  logs                    Fetch system logs for `container` services\n"
                 "  property                Manage system property values\n"
                 "  start                   Start `container` services\n"
                 "  status                  Show the status of `container` services\n"
                 "  stop                    Stop all `container` services\n"
                 "  version                 Show version information\n")},
      {{"system", "dns"},
       {"s", "dns"},
       groupHelp("system dns", "Manage local DNS domains",
                 "  create                  Create a local DNS domain for containers (must run as\n"
                 "                          an administrator)\n"
                 "  delete, rm              Delete a local DNS domain (must run as an\n"
                 "                          administrator)\n"
                 "  list, ls                List local DNS domains\n")},
      {{"system", "kernel"},
       {"s", "kernel"},
       groupHelp("system kernel", "Manage the default kernel configuration",
                 "  set                     Set the default kernel\n")},
      {{"system", "property"},
       {"s", "property"},
       groupHelp("system property", "Manage system property values",
                 "  list, ls                List system properties\n")},
  };
  for (const Group& group : groups) {
    // Collects the command lines for one group: three of them, or two without an alias. For image
    // these are "image", "image --help" and "i".
    std::vector<std::vector<std::string>> lines = {group.words};
    lines.push_back(group.words);
    // The option goes onto the copy in the list; group.words itself stays as the table has it.
    lines.back().push_back("--help");
    // Without this check an empty alias would run the bare program, which prints the root help and
    // fails the comparison.
    if (!group.aliasWords.empty()) lines.push_back(group.aliasWords);
    for (const auto& line : lines) {
      const testsupport::CommandResult result = container(line);
      std::string text;
      // Joins the words for the failure message, for example "system dns --help ", so that the
      // failing line can be told from the others of its group.
      for (const auto& word : line) text += word + " ";
      EXPECT_EQ(result.exitStatus, 0) << text;
      // The alias is held against the same text, so its help has to show the full name: "i" prints
      // "USAGE: container image", never the short form.
      EXPECT_EQ(result.standardOutput, group.expected) << text;
      EXPECT_EQ(result.standardError, "") << text;
    }
  }
}

// Kept apart from the table of groups because groupHelp has no place for a section between the
// overview and the usage. The alias is the one word given, so this also checks that "m" leads to
// the machine group.
TEST(ContainerProgram, TheMachineGroupHelpCarriesItsExamples) {
  const testsupport::CommandResult result = container({"m"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput,
            "OVERVIEW: Manage container machines\n"
            "\n"
            "EXAMPLES:\n"
            "  List available images and create a container machine:\n"
            "    $ container machine create alpine:3.22 --name my-machine\n"
            "\n"
            "  Run commands in the container machine:\n"
            "    $ container machine run -n my-machine uname\n"
            "    $ container machine run -n my-machine -- cat /proc/cpuinfo\n"
            "\n"
            "  Change the container machine configuration (takes effect after restart):\n"
            "    $ container machine set -n my-machine cpus=4 memory=8G home-mount=ro\n"
            "    $ container machine stop my-machine\n"
            "    $ container machine run -n my-machine -- nproc\n"
            "\n"
            "  Stop and delete the container machine:\n"
            "    $ container machine stop my-machine\n"
            "    $ container machine delete my-machine\n"
            "\n"
            "USAGE: container machine [--debug] <subcommand>\n"
            "\n"
            "OPTIONS:\n"
            "  --debug                 Enable debug output [environment: CONTAINER_DEBUG]\n"
            "  -h, --help              Show help information.\n"
            "\n"
            "SUBCOMMANDS:\n"
            "  create                  Create a new container machine and boot it\n"
            "  delete, rm              Delete a container machine\n"
            "  inspect                 Display detailed information about a container machine\n"
            "  list, ls                List container machines\n"
            "  logs                    Fetch container machine logs\n"
            "  run                     Run a command or interactive shell in a container\n"
            "                          machine, booting the container machine if necessary\n"
            "  set                     Set container machine configuration values\n"
            "  set-default             Set the default container machine\n"
            "  stop                    Stop a running container machine\n"
            "\n"
            "  See 'container machine <subcommand> --help' for detailed help.\n");
}

// The help of a single command can be asked for with an option behind its name or with the word
// help before it, by name or by alias. The answers must not differ.
TEST(ContainerProgram, HelpForOneCommandByPathOrOption) {
  // The row of --format is 80 columns wide with its values (26 of indent and name, 54 of text), so
  // the default stands on a line of its own.
  const std::string listHelp =
      "OVERVIEW: List running containers\n"
      "\n"
      "USAGE: container list [--all] [--format <format>] [--quiet] [--debug]\n"
      "\n"
      "OPTIONS:\n"
      "  -a, --all               Include containers that are not running\n"
      "  --format <format>       Format of the output (values: json, table, yaml, toml)\n"
      "                          (default: table)\n"
      "  -q, --quiet             Only output the container ID\n"
      "  --debug                 Enable debug output [environment: CONTAINER_DEBUG]\n"
      "  -h, --help              Show help information.\n";
  // Each line has exactly two words, on which the line[0] and line[1] in the messages rely.
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {"list", "--help"}, {"ls", "-h"}, {"help", "list"}, {"help", "ls"}}) {
    const testsupport::CommandResult result = container(line);
    EXPECT_EQ(result.exitStatus, 0) << line[0] << " " << line[1];
    EXPECT_EQ(result.standardOutput, listHelp) << line[0] << " " << line[1];
  }
  const testsupport::CommandResult nested = container({"help", "image", "ls"});
  EXPECT_EQ(nested.exitStatus, 0);
  // Here two runs are compared with each other: `help image ls` against `image list --help`. That
  // alone would also hold if both printed nothing, so the next check ties the text to the right
  // command.
  EXPECT_EQ(nested.standardOutput, container({"image", "list", "--help"}).standardOutput);
  EXPECT_NE(
      nested.standardOutput.find("USAGE: container image list [--format <format>] [--quiet] [--verbose]"),
      std::string::npos)
      << nested.standardOutput;
}

// The error line, the usage of the command concerned and the pointer to its help.
std::string usageFailure(const std::string& message, const std::string& usage, const std::string& names) {
  // Puts together the three parts that a usage error prints. A message that ends in a newline of
  // its own, as the plugin one below does, leaves an empty line before "Usage:".
  return "Error: " + message + "\nUsage: " + usage + "\n  See '" + names + " --help' for more information.\n";
}

// Whatever is wrong with the command line, the status is 64, the text goes to standard error and
// standard output stays empty. The cases differ in which command's usage is shown.
TEST(ContainerProgram, UsageErrorsExitWith64) {
  // The usage for errors met before a command has been reached, and for those of the help word.
  const std::string root = "container [--debug] <subcommand>";
  struct Case {
    std::vector<std::string> line;
    std::string expected;
  };
  // The usage shown is that of the deepest command reached: `image nope` shows the one of image,
  // while `help image nope` shows the root's and names both words. An empty word is an unknown
  // argument, unlike no word at all, which prints the root help. A wrong root option is reported
  // even with a valid command behind it.
  const std::vector<Case> cases = {
      {{"-x"}, usageFailure("unknown option '-x'", root, "container")},
      {{"--no-such-option", "list"}, usageFailure("unknown option '--no-such-option'", root, "container")},
      {{""}, usageFailure("unknown argument ''", root, "container")},
      {{"help", "nope"}, usageFailure("unknown command 'nope'", root, "container")},
      {{"help", "image", "nope"}, usageFailure("unknown command 'image nope'", root, "container")},
      {{"image", "nope"},
       usageFailure("Unknown subcommand 'nope'", "container image [--debug] <subcommand>",
                    "container image")},
      {{"list", "--bogus"},
       usageFailure("Unknown option '--bogus'",
                    "container list [--all] [--format <format>] [--quiet] [--debug]", "container list")},
      {{"inspect"},
       usageFailure("Missing expected argument '<container-ids> ...'",
                    "container inspect [--debug] <container-ids> ...", "container inspect")},
      {{"list", "--format", "xml"},
       usageFailure("The value 'xml' is invalid for '--format <format>'",
                    "container list [--all] [--format <format>] [--quiet] [--debug]", "container list")},
      {{"system", "start", "--timeout", "soon"},
       usageFailure("Invalid timeout value: soon", "container system start [<options>]",
                    "container system start")},
      // Found wrong only when the command runs: still that command's usage.
      {{"system", "kernel", "set"},
       usageFailure("missing argument '--binary'", "container system kernel set [<options>]",
                    "container system kernel set")},
  };
  for (const Case& c : cases) {
    const testsupport::CommandResult result = container(c.line);
    std::string text;
    // The quotes make an empty word visible: the case {""} is labelled '' instead of nothing.
    for (const auto& word : c.line) text += "'" + word + "' ";
    EXPECT_EQ(result.exitStatus, 64) << text;
    // An exact match, so a second error line or a hint printed twice would fail as well.
    EXPECT_EQ(result.standardError, c.expected) << text;
    EXPECT_EQ(result.standardOutput, "") << text;
  }
}

// A first word that is no command is looked up as a plugin, so the answer is about plugins and not
// "unknown command". The words behind it are the plugin's: --verbose must not be reported as an
// unknown option.
TEST(ContainerProgram, AnUnknownWordIsAPluginAndPluginsNeedTheServices) {
  // Two steps up from the program's file: for a program at /p/bin/container this is /p, below
  // which the message names two folders for plugins.
  const std::filesystem::path prefix =
      std::filesystem::path(CONTAINER_EXECUTABLE).parent_path().parent_path();
  const testsupport::CommandResult result = container({"network-tools", "--verbose", "x"});
  // The status is that of a usage error, although the services being down is what stands in the
  // way.
  EXPECT_EQ(result.exitStatus, 64);
  EXPECT_EQ(result.standardError,
            usageFailure("Plugins are unavailable. Start the container system services and retry:\n\n"
                         "    container system start\n\n"
                         "Check to see that the plugin exists under:\n"
                         "  - " +
                             (prefix / "libexec/container-plugins/network-tools").string() + "\n  - " +
                             (prefix / "libexec/container/plugins/network-tools").string() + "\n",
                         "container [--debug] <subcommand>", "container"));
}

// With the services down the user reads what failed and what to do, with the
// error's code once and no error quoted inside another.
TEST(ContainerProgram, ServicesThatAreDownAreReportedOnceWithTheHint) {
  // A correct command line that cannot be carried out: the status is 1, not 64.
  const testsupport::CommandResult result = container({"image", "list"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput, "");
  // The whole of standard error is compared, so no usage may follow the two lines and the quoted
  // text may appear just once.
  EXPECT_EQ(result.standardError,
            "Error: interrupted: \"XPC connection error: Connection invalid\n"
            "Ensure container system service has been started with `container system start`.\"\n");
}

TEST(ContainerProgram, TheVersionOption) {
  const testsupport::CommandResult result = container({"--version"});
  EXPECT_EQ(result.exitStatus, 0);
  // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
  // output begins with the text. The version behind it is left open and need not be updated here.
  EXPECT_EQ(result.standardOutput.rfind("container CLI version ", 0), 0u) << result.standardOutput;
}

// A build that cannot reach the services fails as a build (status 1, one
// error line), not as a usage error, and prints nothing on its output.
TEST(ContainerProgram, ABuildWithoutServicesFailsAsABuild) {
  // The dash after -f stands for standard input, which is why the build file is handed over as the
  // second argument.
  const testsupport::CommandResult result = container({"build", "-f", "-", "/"}, "FROM scratch\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput, "");
  // Only the beginning is fixed; the rest of the message may change without breaking this test.
  EXPECT_EQ(result.standardError.rfind("Error: ", 0), 0u) << result.standardError;
  EXPECT_EQ(result.standardError.find("Usage:"), std::string::npos) << result.standardError;
}

}  // namespace
