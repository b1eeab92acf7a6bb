// The run mode's word parser: what each Docker-style command line becomes,
// and the exact message of every refusal.
#include <gtest/gtest.h>

#include <sstream>

#include "Tarnwick/Main/RunCLI.h"

namespace runflagroutingtests {

using Words = std::vector<std::string>;

// A refusal is recorded as a failure and an empty invocation is returned, so the rest of the test
// still runs. An error without a message is shown as "(usage)".
RunCLI::Invocation parsed(const Words& words) {
  try {
    return RunCLI::parseArgs(words);
  } catch (const RunCLI::ParseError& error) {
    ADD_FAILURE() << ::testing::PrintToString(words) << " failed: " << error.message.value_or("(usage)");
    return {};
  }
}

// Empty means the words were accepted. Only ParseError is caught; any other exception escapes and
// fails the test.
std::optional<RunCLI::ParseError> errorOf(const Words& words) {
  try {
    RunCLI::parseArgs(words);
  } catch (const RunCLI::ParseError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(RunFlagRouting, AcceptedCommandLines) {
  // Whole invocations are compared here, so a bare image must leave all the other fields at their
  // defaults.
  RunCLI::Invocation plain;
  plain.image = "alpine";
  EXPECT_EQ(parsed({"alpine"}), plain);

  auto web = parsed({"-d", "--rm", "--name", "web", "-p", "8080:80", "nginx"});
  EXPECT_TRUE(web.detach);
  EXPECT_TRUE(web.autoRemove);
  EXPECT_EQ(web.name, "web");
  // The name is kept twice, as a field and among the management words. The switches -d and --rm
  // set their fields and don't appear in this list.
  EXPECT_EQ(web.management, (Words{"--name", "web", "-p", "8080:80"}));
  EXPECT_EQ(web.image, "nginx");

  auto env = parsed({"-e", "A=B", "--env=C=D", "alpine", "env"});
  // "--env=C=D" splits at the first "=" only and is passed on as two words, so the value keeps its
  // own "=".
  EXPECT_EQ(env.process, (Words{"-e", "A=B", "--env", "C=D"}));
  EXPECT_EQ(env.command, Words{"env"});

  EXPECT_EQ(parsed({"--cpus", "2", "-m", "1g", "alpine"}).resource, (Words{"--cpus", "2", "-m", "1g"}));

  auto grouped = parsed({"-dt", "alpine"});
  EXPECT_TRUE(grouped.detach);
  // A group of short flags is taken apart: -d sets its field, and -t goes on to the process words
  // as a flag of its own.
  EXPECT_EQ(grouped.process, Words{"-t"});
  auto quiet = parsed({"-dq", "alpine"});
  EXPECT_TRUE(quiet.detach && quiet.quiet);

  // A value is the next word whatever it looks like.
  auto eatsFlag = parsed({"-e", "-d", "alpine"});
  EXPECT_EQ(eatsFlag.process, (Words{"-e", "-d"}));
  EXPECT_FALSE(eatsFlag.detach);
  EXPECT_EQ(eatsFlag.image, "alpine");

  // Flags after the image are the command's.
  auto after = parsed({"alpine", "--rm", "-d"});
  EXPECT_EQ(after.command, (Words{"--rm", "-d"}));
  EXPECT_FALSE(after.autoRemove || after.detach);

  // After "--" the next word is the image even when it starts with a dash. A lone "-" is no flag
  // either, and an empty word before the image is skipped.
  auto dashed = parsed({"--", "-odd-image", "arg"});
  EXPECT_EQ(dashed.image, "-odd-image");
  EXPECT_EQ(dashed.command, Words{"arg"});
  EXPECT_EQ(parsed({"-"}).image, "-");
  EXPECT_EQ(parsed({"", "alpine"}).image, "alpine");

  // With a repeated flag the field holds the last value, while the word list keeps both pairs in
  // the order typed.
  auto renamed = parsed({"--name", "a", "--name", "b", "alpine"});
  EXPECT_EQ(renamed.name, "b");
  EXPECT_EQ(renamed.management, (Words{"--name", "a", "--name", "b"}));

  auto policy = parsed({"--pull=always", "--cidfile", "/x/id", "--verbose", "alpine"});
  EXPECT_EQ(policy.pullPolicy, "always");
  EXPECT_EQ(policy.cidfile, "/x/id");
  EXPECT_TRUE(policy.verbose);
  EXPECT_TRUE(policy.management.empty()) << "--cidfile goes to no option group";
}

TEST(RunFlagRouting, RefusalsAndTheirMessages) {
  const std::string interactive =
      "interactive runs aren't supported; start detached, then `Narvo exec <name>`";
  const std::string restart =
      "docker flag --restart has no equivalent on this platform (veduv/container doesn't support it) — "
      "remove "
      "it or adjust the parity script";
  struct Case {
    Words words;
    // Empty stands for a refusal that only shows the usage, as when no image is given: "-d --rm"
    // is all flags, and "--" has nothing after it.
    std::optional<std::string> message;
    // True only when help was asked for, which also comes without a message and would otherwise
    // look the same as a missing image.
    bool isHelp = false;
  } cases[] = {
      {{"-it", "alpine", "sh"}, interactive},
      {{"-dit", "alpine"}, interactive},
      {{"--interactive=1", "alpine"}, interactive},
      {{"-itx", "alpine"}, "unknown flag: -itx"},
      {{"-x", "alpine"}, "unknown flag: -x"},
      {{"--foo=1", "alpine"}, "unknown flag: --foo=1"},
      {{"--rm=true", "alpine"}, "flag --rm takes no value"},
      {{"--tty=yes", "alpine"}, "flag --tty takes no value"},
      {{"--name"}, "flag --name needs a value"},
      {{"-e"}, "flag -e needs a value"},
      {{"--pull", "sometimes", "alpine"}, "invalid --pull value: sometimes (want missing|always|never)"},
      {{"--pull=", "alpine"}, "invalid --pull value:  (want missing|always|never)"},
      {{"--pull", "Always", "alpine"}, "invalid --pull value: Always (want missing|always|never)"},
      {{"--restart", "always", "nginx"}, restart},
      {{"-h", "box", "alpine"},
       "docker flag -h has no equivalent on this platform (veduv/container doesn't support it) — remove it "
       "or "
       "adjust the parity script; for help, use --help"},
      {{}, std::nullopt},
      {{"-d", "--rm"}, std::nullopt},
      {{"--"}, std::nullopt},
      {{"--help"}, std::nullopt, true},
      {{"--help=yes"}, "flag --help takes no value"},
      {{"--verbose", "-q", "alpine"}, "--verbose and -q/--quiet are mutually exclusive"},
      // The image is looked for before the two are compared.
      {{"--verbose", "-q"}, std::nullopt},
  };
  // The order of the checks shows in the groups: "-dit" is refused as interactive, but "-itx" as
  // unknown, so an unknown letter outweighs the "i" and the group is named whole. A switch given
  // "=value" is refused even for "true", though "--interactive=1" gets the interactive message.
  for (const auto& c : cases) {
    const auto error = errorOf(c.words);
    // Accepted words give no error, and the comparison below would then dereference an empty
    // optional.
    ASSERT_TRUE(error) << ::testing::PrintToString(c.words);
    EXPECT_EQ(*error, RunCLI::ParseError(c.message, c.isHelp)) << ::testing::PrintToString(c.words);
  }
}

TEST(RunFlagRouting, TablesAndUsage) {
  // The sizes are fixed numbers, so adding or dropping a flag in either table has to be matched
  // here.
  EXPECT_EQ(RunCLI::routing().size(), 41u);
  EXPECT_EQ(RunCLI::unsupported().size(), 56u);
  // --name is kept out of the table because the parser must also fill a field from it, not just
  // pass the words on.
  EXPECT_FALSE(RunCLI::routing().contains("--name"));
  // Every routed flag reaches its group as typed, with its value.
  for (const auto& [flag, route] : RunCLI::routing()) {
    Words words{flag};
    if (route.takesValue) words.push_back("v");
    words.push_back("img");
    const auto invocation = parsed(words);
    // All three branches name vectors of the same type inside the invocation, so the reference
    // binds to the chosen one without a copy.
    const auto& bucket = route.bucket == RunCLI::Bucket::process      ? invocation.process
                         : route.bucket == RunCLI::Bucket::management ? invocation.management
                                                                      : invocation.resource;
    // All words but the last must arrive, the last being the image. For a flag with a value that
    // is {flag, "v"}, for a switch just {flag}.
    EXPECT_EQ(bucket, Words(words.begin(), words.end() - 1)) << flag;
    EXPECT_EQ(invocation.image, "img") << flag;
  }

  std::vector<std::string> lines;
  std::istringstream text(RunCLI::usageText());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Stops the test if the text has another length, as the fixed indices below, up to 14, would run
  // past the end.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "usage: run [flags] IMAGE [COMMAND...]");
  // Checks that the descriptions line up. The search starts at column 3 to pass the indentation,
  // finds the gap of two blanks after the flags, and the next character that isn't a blank must be
  // at column 32.
  for (int index = 1; index <= 5; ++index)
    EXPECT_EQ(lines[index].find_first_not_of(' ', lines[index].find("  ", 3)), 32u) << lines[index];
  EXPECT_EQ(lines[12], "    --virtualization, --ssh, --cidfile");
  EXPECT_EQ(lines[14], "  --privileged, --add-host, --hostname, --gpus, ...) are rejected — see README");
}

}  // namespace runflagroutingtests
