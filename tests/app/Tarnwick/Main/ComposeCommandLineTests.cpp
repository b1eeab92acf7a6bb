// The compose mode's word parser: subcommands, their own switches, the
// shared flags, the compose file as a flag or a path-like first word, and the
// active profiles.
#include <gtest/gtest.h>

#include "Tarnwick/Main/ComposeCLI.h"
#include "TestSupport.h"

namespace composecommandlinetests {

using Words = std::vector<std::string>;

// A parse that throws is recorded as a failure with its words and gives an empty Invocation, so
// the calling test can go on to its other checks.
ComposeCLI::Invocation parsed(const Words& words, const std::optional<std::string>& profiles = std::nullopt) {
  try {
    return ComposeCLI::parseArgs(words, profiles);
  } catch (const std::exception& error) {
    ADD_FAILURE() << ::testing::PrintToString(words) << " failed: " << error.what();
    return {};
  }
}

// The usage message ("" for the usage text alone), or "no error".
std::string usageOf(const Words& words) {
  // Other exceptions, such as FileNotFound, aren't caught here and fail the test that called.
  try {
    ComposeCLI::parseArgs(words, std::nullopt);
  } catch (const ComposeCLI::UsageError& error) {
    return error.message.value_or("");
  }
  return "no error";
}

TEST(ComposeCommandLine, SwitchesFilesServicesAndCounts) {
  // The same -f means follow for logs and takes a file for up, so its meaning depends on the
  // subcommand.
  auto logs = parsed({"logs", "-f", "web"});
  EXPECT_EQ(logs.flags, std::set<std::string>{"follow"});
  EXPECT_EQ(logs.services, Words{"web"});
  EXPECT_EQ(parsed({"logs", "--file", "x.yaml", "web"}).file, "x.yaml");
  EXPECT_EQ(parsed({"up", "-f", "x.yaml"}).file, "x.yaml");
  {
    // HOME is replaced for this block, so that "~" has a known folder to expand to, even in the
    // --file= form.
    const testsupport::TemporaryDirectory home;
    const testsupport::ScopedEnvironmentVariable privateHome("HOME", home.path().string());
    EXPECT_EQ(parsed({"up", "--file=~/x.yaml"}).file, (home.path() / "x.yaml").string());
  }

  // "all" is expressed by leaving the count out, and it also removes an earlier one: after "10"
  // and then "all" there is no tail.
  EXPECT_FALSE(parsed({"logs", "--tail", "all"}).counts.contains("tail"));
  EXPECT_FALSE(parsed({"logs", "--tail", "10", "--tail", "all"}).counts.contains("tail"));
  // The word after --tail is its value even with a leading minus, and the sign is kept.
  EXPECT_EQ(parsed({"logs", "--tail", "-5"}).counts.at("tail"), -5);
  EXPECT_EQ(parsed({"logs", "--tail=+20"}).counts.at("tail"), 20);

  // A flag that needs a value takes the next word whatever it looks like, so --verbose becomes the
  // file name here and sets no flag.
  auto envFile = parsed({"up", "--env-file", "--verbose"});
  EXPECT_EQ(envFile.envFile, "--verbose");
  EXPECT_FALSE(envFile.flags.contains("verbose"));

  // Short and long forms are stored under one name, so -d with --detach leaves a single "detach".
  // Profiles add up in the order given.
  auto up = parsed({"up", "-d", "--detach", "--down-on-failure", "--profile", "a", "--profile", "b", "-q"});
  EXPECT_EQ(up.flags, (std::set<std::string>{"detach", "down-on-failure", "quiet"}));
  EXPECT_EQ(up.profiles, (Words{"a", "b"}));
  EXPECT_EQ(parsed({"down", "--volumes"}).flags, std::set<std::string>{"volumes"});

  // Once exec has its service, the remaining words belong to the command and aren't read as flags.
  // The -q before the service in the next case still belongs to compose.
  auto exec = parsed({"exec", "web", "ls", "-la"});
  EXPECT_EQ(exec.services, Words{"web"});
  EXPECT_EQ(exec.command, (Words{"ls", "-la"}));
  auto quietExec = parsed({"exec", "-q", "web", "sh", "--verbose"});
  EXPECT_EQ(quietExec.flags, std::set<std::string>{"quiet"});
  EXPECT_EQ(quietExec.command, (Words{"sh", "--verbose"}));
}

TEST(ComposeCommandLine, APathLikeFirstWordNamesTheFileWhenItExists) {
  testsupport::TemporaryDirectory directory;
  const auto file = (directory / "compose.yaml").string();
  testsupport::writeFile(file, "services: {}\n");
  auto found = parsed({"up", file, "web"});
  EXPECT_EQ(found.file, file);
  EXPECT_EQ(found.services, Words{"web"});
  // Not first, or with a file flag anywhere: a service name.
  EXPECT_EQ(parsed({"up", "web", file}).services, (Words{"web", file}));
  auto flagged = parsed({"up", "-f", "a.yaml", file});
  EXPECT_EQ(flagged.file, "a.yaml");
  EXPECT_EQ(flagged.services, Words{file});
  try {
    // The word looks like a path, so a missing file is an error of its own and the word isn't
    // taken for a service name.
    ComposeCLI::parseArgs({"up", "missing.yaml"}, std::nullopt);
    ADD_FAILURE() << "a missing file was taken";
  } catch (const ComposeCLI::FileNotFound& error) {
    EXPECT_EQ(error.word, "missing.yaml");
  }
}

TEST(ComposeCommandLine, ProfilesFromTheEnvironmentUnlessGiven) {
  // Empty parts are dropped but spaces are kept, so "a, b" gives "a" and " b". A --profile flag
  // replaces the variable's list, it doesn't add to it.
  EXPECT_EQ(parsed({"ps"}, "a,,b").profiles, (Words{"a", "b"}));
  EXPECT_EQ(parsed({"ps"}, "a, b").profiles, (Words{"a", " b"}));
  EXPECT_EQ(parsed({"ps", "--profile", "x"}, "a,b").profiles, Words{"x"});
  EXPECT_TRUE(parsed({"ps"}, "").profiles.empty());
}

// A case with an empty message expects the usage text alone. A switch belongs to its subcommand,
// so -d is known to up but not to down, and "-d=1" is refused as one unknown word because a value
// after "=" goes with long flags. The number of twenty nines exceeds 64 bits and must be refused,
// not wrapped or cut.
TEST(ComposeCommandLine, UsageErrors) {
  struct Case {
    Words words;
    std::string message;
  } cases[] = {
      {{}, ""},
      {{"--help"}, "unknown subcommand: --help"},
      {{"-f", "x.yaml", "up"}, "unknown subcommand: -f"},
      {{"up", "--help"}, "unknown flag: --help"},
      {{"down", "-d"}, "unknown flag: -d"},
      {{"up", "--detach=yes"}, "flag --detach takes no value"},
      {{"up", "-d=1"}, "unknown flag: -d=1"},
      {{"ps", "--quiet=1"}, "flag --quiet takes no value"},
      {{"logs", "--tail="}, "invalid --tail value: "},
      {{"logs", "--tail", "ten"}, "invalid --tail value: ten"},
      {{"logs", "--tail", "99999999999999999999"}, "invalid --tail value: 99999999999999999999"},
      {{"logs", "--tail"}, "flag --tail needs a value"},
      {{"up", "--profile"}, "flag --profile needs a value"},
      {{"exec", "web"}, "exec needs a service and a command"},
      {{"exec"}, "exec needs a service and a command"},
      {{"ps", "-q", "--verbose"}, "--verbose and -q/--quiet are mutually exclusive"},
  };
  for (const auto& c : cases) EXPECT_EQ(usageOf(c.words), c.message) << ::testing::PrintToString(c.words);
}

}  // namespace composecommandlinetests
