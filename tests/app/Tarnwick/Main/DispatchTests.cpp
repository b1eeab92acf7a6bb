// The real `narvo` program where no platform runs: which word reaches which
// mode, the usage errors with status 2, the failures with status 1, and the
// modes that need no platform (platform status, compose plan).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Tarnwick/Compose/ComposeFiles.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Main/BuildWords.h"
#include "Tarnwick/Main/ComposeCLI.h"
#include "Tarnwick/Main/RunCLI.h"
#include "TestSupport.h"

namespace dispatchtests {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using testsupport::ScopedEnvironmentVariable;

// A user of its own with nothing installed or running: every platform
// request fails at once.
struct LoneUser {
  // Comes first because the variables below take their paths from it.
  testsupport::TemporaryDirectory home;
  ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
  ScopedEnvironmentVariable data{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnvironmentVariable config{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnvironmentVariable runtime{"XDG_RUNTIME_DIR", (home / "runtime").string()};
  ScopedEnvironmentVariable temporary{"TMPDIR", (home / "tmp").string()};
  // From here on the variables get no value, so a COMPOSE_FILE or log level set in the shell of
  // whoever runs the tests can't change the results.
  ScopedEnvironmentVariable installRoot{"CONTAINER_INSTALL_ROOT", std::nullopt};
  ScopedEnvironmentVariable appRoot{"CONTAINER_APP_ROOT", std::nullopt};
  ScopedEnvironmentVariable logLevel{"NARVO_LOG_LEVEL", std::nullopt};
  ScopedEnvironmentVariable composeFile{"COMPOSE_FILE", std::nullopt};
  ScopedEnvironmentVariable composeProfiles{"COMPOSE_PROFILES", std::nullopt};

  LoneUser() {
    // These folders have to exist before the program starts. The runtime folder is then closed to
    // other users, as the XDG base directory rules ask for it.
    for (const char* name : {"data", "config", "runtime", "tmp"}) fs::create_directories(home / name);
    ::chmod((home / "runtime").c_str(), 0700);
  }
};

// Takes the words by value because the program's path is put in front of them. A test creates its
// LoneUser before calling this, so that the program starts with that environment.
testsupport::CommandResult narvo(Words words) {
  words.insert(words.begin(), NARVO_EXECUTABLE);
  return testsupport::runCommand(words);
}

const std::string windowLine = "narvo: the window is not built yet\n";

TEST(Dispatch, WordsThatNameNoModeGoToTheApplication) {
  LoneUser user;
  // Some of these are mode words that lack their argument, such as "exec" or "pull", or that have
  // an unknown one, such as "platform frob". Mode words are case-sensitive, so "Run" and "RUN" end
  // up here as well. A lower-case "run" alone is a usage error instead, as the next test shows.
  for (const Words& words : std::vector<Words>{{},
                                               {"exec"},
                                               {"stats"},
                                               {"pull"},
                                               {"login-item"},
                                               {"platform"},
                                               {"system"},
                                               {"platform", "frob"},
                                               {"system", "restart"},
                                               {"Run", "busybox"},
                                               {"RUN"},
                                               {"Compose", "ps"},
                                               {"whatever"},
                                               {"--pose-detail"}}) {
    const auto result = narvo(words);
    EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(words);
    EXPECT_EQ(result.standardOutput, "") << ::testing::PrintToString(words);
    EXPECT_EQ(result.standardError, windowLine) << ::testing::PrintToString(words);
  }
}

TEST(Dispatch, UsageErrorsEndWithStatusTwoBeforeAnyWork) {
  LoneUser user;
  // The usage texts come from the program's own sources, so these cases fix the stream, the status
  // and the line in front, and a change of wording doesn't break them.
  const std::string runUsage = RunCLI::usageText() + "\n";
  const std::string composeUsage = ComposeCLI::usageText() + "\n";
  const std::string buildUsage = std::string(Modes::buildUsage) + "\n";
  // Asking for help is a success, so its text goes to standard output with status 0, while the
  // same text after a mistake goes to standard error with status 2. The last case ends with 1: its
  // words are well formed, but the file they name doesn't exist.
  struct Case {
    Words words;
    int status;
    std::string output;
    std::string error;
  } cases[] = {
      {{"run"}, 2, "", runUsage},
      {{"run", "--help"}, 0, runUsage, ""},
      {{"run", "--rm=1", "busybox"}, 2, "", "flag --rm takes no value\n" + runUsage},
      {{"run", "-it", "busybox", "sh"},
       2,
       "",
       "interactive runs aren't supported; start detached, then `Narvo exec <name>`\n" + runUsage},
      {{"build"}, 2, "", buildUsage},
      {{"build", "ctx"}, 2, "", buildUsage},
      {{"build", "ctx", "-t"}, 2, "", buildUsage},
      {{"machine", "exec"}, 2, "", "usage: machine exec <name>\n"},
      {{"compose"}, 2, "", composeUsage},
      {{"compose", "frob"}, 2, "", "unknown subcommand: frob\n" + composeUsage},
      {{"compose", "up", "--detach=yes"}, 2, "", "flag --detach takes no value\n" + composeUsage},
      {{"compose", "up", "missing.yaml"}, 1, "", "compose file not found: missing.yaml\n"},
  };
  for (const auto& c : cases) {
    const auto result = narvo(c.words);
    EXPECT_EQ(result.exitStatus, c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(result.standardOutput, c.output) << ::testing::PrintToString(c.words);
    EXPECT_EQ(result.standardError, c.error) << ::testing::PrintToString(c.words);
  }
}

TEST(Dispatch, PlatformFailuresEndWithTheFailureLineAndStatusOne) {
  LoneUser user;
  // The file is there before the run, and its content is compared at the end to show that the
  // refused run left it alone.
  const auto existing = user.home / "cid";
  testsupport::writeFile(existing, "other");
  struct Case {
    Words words;
    // A beginning is enough because the rest of the line depends on how the platform request
    // failed. The cidfile case needs no platform and gives its whole line.
    std::string errorStart;
  } cases[] = {
      {{"exec", "nothing"}, "exec failed: "},
      {{"exec", "nothing", "ls", "-l"}, "exec failed: "},
      {{"pull", "busybox"}, "pull failed: "},
      {{"run", "-d", "busybox"}, "run failed: run busybox: "},
      {{"run", "--pull", "never", "-d", "busybox"}, "run failed: "},
      {{"run", "--cidfile", existing.string(), "-d", "busybox"},
       "run failed: container ID file found, make sure the other container isn't running or delete " +
           existing.string() + "\n"},
  };
  for (const auto& c : cases) {
    const auto result = narvo(c.words);
    EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(c.words);
    EXPECT_EQ(result.standardOutput, "") << ::testing::PrintToString(c.words);
    EXPECT_TRUE(result.standardError.starts_with(c.errorStart))
        << ::testing::PrintToString(c.words) << ": " << result.standardError;
    // Exactly one line break means the failure is a single line, with no usage text or second
    // message after it.
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
        << result.standardError;
  }
  EXPECT_EQ(testsupport::readFile(existing), "other");
}

TEST(Dispatch, StatsOfAContainerThatCannotBeReadSaysSoThreeTimes) {
  LoneUser user;
  const auto result = narvo({"stats", "ghost"});
  // Unlike the failures above, a container that can't be read doesn't count as an error here: the
  // lines go to standard output and the status stays 0.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "no stats for ghost\nno stats for ghost\nno stats for ghost\n");
}

TEST(Dispatch, PlatformStatusListsTheShippedInstall) {
  LoneUser user;
  const auto result = narvo({"platform", "status"});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  const auto lines = testsupport::linesOf(result.standardOutput);
  // An ASSERT, because the lines below are read by index and a shorter output would be read past
  // its end.
  ASSERT_GE(lines.size(), 2u) << result.standardOutput;
  EXPECT_EQ(lines[0], "narvo expects container 1.3.1");
  // The program's own bundled platform, chosen.
  const auto vendor = fs::path(NARVO_EXECUTABLE).parent_path().parent_path() / "share/narvo/vendor";
  // The star marks the chosen install. Its path is worked out from the program's own place: two
  // levels up from the executable, then down to share/narvo/vendor.
  EXPECT_EQ(lines[1], "* " + (vendor / "bin/container-apiserver").string() + " — 1.3.1 (bundled)");
}

TEST(Dispatch, PlatformStatusMarksOnlyTheChosenInstall) {
  LoneUser user;
  // A managed install of another major version comes first but is not the
  // one chosen: the shipped 1.3.1 is.
  const auto root = user.home / "data/dev.orvend.narvo/platform/1.3.1";
  fs::create_directories(root / "bin");
  // A shell script is enough as the server, since it only has to print its version line. It needs
  // the execute permission set below to be run at all.
  testsupport::writeFile(root / "bin/container-apiserver",
                         "#!/bin/sh\necho 'container-apiserver version 0.9.0 (build: release)'\n");
  ::chmod((root / "bin/container-apiserver").c_str(), 0755);
  const auto result = narvo({"platform", "status"});
  EXPECT_EQ(result.exitStatus, 0);
  const auto lines = testsupport::linesOf(result.standardOutput);
  ASSERT_EQ(lines.size(), 3u) << result.standardOutput;
  // An install that wasn't chosen has two spaces where the star would be, which keeps the paths in
  // one column. The version shown is the one the script printed.
  EXPECT_EQ(lines[1], "  " + (root / "bin/container-apiserver").string() + " — 0.9.0 (installed by Narvo)");
  EXPECT_TRUE(lines[2].starts_with("* ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" — 1.3.1 (bundled)")) << lines[2];
}

TEST(Dispatch, ComposePlanPreviewsTheProjectByLevel) {
  LoneUser user;
  const auto project = user.home / "shop";
  fs::create_directories(project / "sub");
  // web is written before db but depends on it, so the order of the services in the plan has to
  // come from the dependencies and not from the text.
  const std::string text =
      "services:\n"
      "  web:\n"
      "    image: busybox\n"
      "    depends_on: [db]\n"
      "    ports: [\"8080:80\"]\n"
      "  db:\n"
      "    image: busybox\n"
      "    volumes: [\"data:/data\"]\n"
      "volumes:\n"
      "  data: {}\n";
  testsupport::writeFile(project / "compose.yaml", text);
  // The expected output is built from the same parser, so this test covers what the program prints
  // and in which order, not the parsing. The name "shop" is passed by hand here; the program has
  // to get the same one from the project folder.
  const auto plan = Compose::parse(text, "shop", project.string(), {});

  // Volumes come first, then networks, then services, each with its command preview indented
  // below. Warnings are collected apart because they follow the whole preview, on standard output
  // as well.
  std::string preview = "project: " + plan.project + "\n";
  for (const auto& volume : plan.volumes) preview += "volume: " + volume + "\n";
  for (const auto& network : plan.networks) preview += "network: " + network + "\n";
  for (const auto& service : plan.services)
    preview += "service: " + service.service + "\n  " + service.cliPreview() + "\n";
  std::string warnings;
  for (const auto& warning : plan.warnings) warnings += "warning: " + warning + "\n";

  // Found from a folder below: the file line comes first.
  const auto discovered = testsupport::runCommand({"sh", "-c", "cd \"$1\" && exec \"$2\" compose plan", "sh",
                                                   (project / "sub").string(), NARVO_EXECUTABLE});
  // The shell is there to change the folder first, since the search starts where the program runs:
  // from "sub" it has to go one level up. The paths are passed as $1 and $2, so characters in them
  // need no quoting, and exec makes the program's status the shell's own.
  EXPECT_EQ(discovered.exitStatus, 0) << discovered.standardError;
  EXPECT_EQ(discovered.standardOutput,
            "file: " + (project / "compose.yaml").string() + "\n" + preview + warnings);

  const auto named = narvo({"compose", "plan", "-f", (project / "compose.yaml").string()});
  EXPECT_EQ(named.exitStatus, 0) << named.standardError;
  // With the file named by -f there is no "file:" line, as nothing had to be found.
  EXPECT_EQ(named.standardOutput, preview + warnings);

  // With -q a good file is shown by the status alone.
  const auto quiet = narvo({"compose", "plan", "-q", "-f", (project / "compose.yaml").string()});
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_EQ(quiet.standardOutput, "");

  const auto missing = narvo({"compose", "plan", "-f", (project / "compose.yaml").string(), "nosuch"});
  // The unknown service comes to light when the plan is made, after the words were accepted, so
  // the status is 1 and not the 2 of a usage error.
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_TRUE(missing.standardError.starts_with("compose plan failed: ")) << missing.standardError;

  const auto nothing = testsupport::runCommand(
      {"sh", "-c", "cd \"$1\" && exec \"$2\" compose ps", "sh", user.home.path().string(), NARVO_EXECUTABLE});
  // The search goes upwards, so the compose.yaml in "shop" below this folder must not be found.
  // The check also relies on the folders above the temporary one holding no compose file.
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(nothing.standardError,
            "no compose file found (looked for compose.yaml, compose.yml, docker-compose.yml, "
            "docker-compose.yaml in this and parent directories)\n");
}

}  // namespace dispatchtests
