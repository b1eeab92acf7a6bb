/*
 * Drives the argument parser with the sample command tree and checks what each command line turns
 * into. A list of words goes through parse, and the outcome is examined either as a concrete
 * command, by way of as, or as an exit status with its message, by way of reported, which also
 * runs the command. Expected messages are compared in full, so a change to the sample declarations
 * or to the usage wording shows up here. The tests share one piece of state, the flag behind
 * Root::validatedWithDebug.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "SampleCommands.h"

namespace {

using ArgumentParser::CleanExit;
using ArgumentParser::CommandType;
using ArgumentParser::ExitCode;
using ArgumentParser::UsageError;

using sample::root;

// Throws when another command was parsed, so the test fails with a reason instead of using a null
// pointer. The reference points into the object the unique_ptr owns: use it within the same
// expression, or keep the pointer in a variable as the passthrough test does.
template <class T>
const T& as(const std::unique_ptr<ArgumentParser::ParsableCommand>& command) {
  const T* typed = dynamic_cast<const T*>(command.get());
  if (!typed) throw std::runtime_error("parsed another command");
  return *typed;
}

// Only parses: the command is handed back without being run.
std::unique_ptr<ArgumentParser::ParsableCommand> parse(const std::vector<std::string>& words) {
  return ArgumentParser::parseAsRoot<sample::Root>(words);
}

// What the process would print and its exit status, for a command line that fails.
std::string reported(const std::vector<std::string>& words) {
  // Parsing and running share one try because either may throw. Help and version also arrive as
  // exceptions, with status 0, so "--version" gives "0: container CLI version 1.0".
  try {
    std::unique_ptr<ArgumentParser::ParsableCommand> command = parse(words);
    command->run();
    return "ran";
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    return std::to_string(ArgumentParser::exitCode(error)) + ": " + ArgumentParser::fullMessage(error, root);
  }
}

TEST(ArgumentParserCommandTree, SubcommandsAreFoundByNameOrAlias) {
  EXPECT_TRUE(as<sample::List>(parse({"list", "-a"})).all);
  // "-qa" is two short flags in one word, equal to "-q -a".
  EXPECT_TRUE(as<sample::List>(parse({"ls", "-qa"})).quiet);
  // A flag between positional values does not end the list: "a" and "b" are both collected, and
  // "-f" is still read as a flag.
  EXPECT_EQ(as<sample::Delete>(parse({"rm", "a", "-f", "b"})).containerIds,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(as<sample::Delete>(parse({"rm", "a", "-f", "b"})).force);
  EXPECT_NO_THROW(as<sample::ImageList>(parse({"i", "ls"})));
  // Compared by address, so CommandType::of has to return the same object for a type every time.
  EXPECT_EQ(as<sample::List>(parse({"list"})).parsedType(), &CommandType::of<sample::List>());
}

TEST(ArgumentParserCommandTree, OptionsBeforeTheSubcommandBelongToTheParentWhichIsValidatedFirst) {
  // The flag outlives a single parse, so it is cleared first; otherwise a value left by an earlier
  // parse could satisfy the check below.
  sample::Root::validatedWithDebug() = false;
  EXPECT_FALSE(as<sample::List>(parse({"--debug", "list"})).logOptions.debug);
  EXPECT_TRUE(sample::Root::validatedWithDebug());
  EXPECT_TRUE(as<sample::List>(parse({"list", "--debug"})).logOptions.debug);
  // This parse gave the root no "--debug", so validating the root has replaced the true from
  // before with false.
  EXPECT_FALSE(sample::Root::validatedWithDebug());
}

TEST(ArgumentParserCommandTree, CaptureForPassthroughTakesEveryWordFromItsFirstOn) {
  // The first "--tty" precedes the image and is an option. Capture starts at "ls", and from there
  // the second "--tty" and even "--" are kept as plain words.
  const auto first = parse({"run", "--tty", "alpine", "ls", "-la", "--tty", "--", "x"});
  const auto& run = as<sample::Run>(first);
  EXPECT_TRUE(run.options.tty);
  EXPECT_EQ(run.image, "alpine");
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"ls", "-la", "--tty", "--", "x"}));

  // After the image, "--help" is captured like any other word and asks for no help.
  const auto second = parse({"run", "alpine", "--tty", "--help"});
  const auto& late = as<sample::Run>(second);
  EXPECT_FALSE(late.options.tty);
  EXPECT_EQ(late.arguments, (std::vector<std::string>{"--tty", "--help"}));

  // Here "--" comes before capture has started, so it is dropped and merely lets the image begin
  // with a dash.
  const auto third = parse({"run", "--", "-image", "-x"});
  const auto& dashed = as<sample::Run>(third);
  EXPECT_EQ(dashed.image, "-image");
  EXPECT_EQ(dashed.arguments, (std::vector<std::string>{"-x"}));
}

TEST(ArgumentParserCommandTree, TheDefaultSubcommandTakesWhatNoOtherCommandKnows) {
  EXPECT_EQ(as<sample::Fallback>(parse({})).remaining, std::vector<std::string>{});
  // The root knows "--debug" and consumes it, so nothing is left over. The unknown "--x" below is
  // passed on instead.
  EXPECT_EQ(as<sample::Fallback>(parse({"--debug"})).remaining, std::vector<std::string>{});
  EXPECT_EQ(as<sample::Fallback>(parse({"plug", "--x", "y"})).remaining,
            (std::vector<std::string>{"plug", "--x", "y"}));
  EXPECT_EQ(as<sample::Fallback>(parse({"--debug", "--x"})).remaining, (std::vector<std::string>{"--x"}));
  // An empty word still counts as a word and is not the same as no words.
  EXPECT_EQ(as<sample::Fallback>(parse({""})).remaining, (std::vector<std::string>{""}));
}

TEST(ArgumentParserCommandTree, UsageErrorsNameTheCommandTheyConcern) {
  // The number in front is the exit status. The usage line is that of the deepest command reached,
  // so "image nope" is explained by "container image" and not by the root.
  EXPECT_EQ(reported({"inspect"}),
            "64: Error: Missing expected argument '<container-ids> ...'\n"
            "Usage: container inspect [--debug] <container-ids> ...\n"
            "  See 'container inspect --help' for more information.");
  EXPECT_EQ(reported({"image", "nope"}),
            "64: Error: Unknown subcommand 'nope'\n"
            "Usage: container image [--debug] <subcommand>\n"
            "  See 'container image --help' for more information.");
  EXPECT_EQ(reported({"list", "--format"}),
            "64: Error: Missing value for '--format <format>'\n"
            "Usage: container list [--all] [--format <format>] [--quiet] [--debug]\n"
            "  See 'container list --help' for more information.");
  // "--version" belongs to the root alone; after a subcommand it is an unknown option.
  EXPECT_EQ(reported({"list", "--version"}),
            "64: Error: Unknown option '--version'\n"
            "Usage: container list [--all] [--format <format>] [--quiet] [--debug]\n"
            "  See 'container list --help' for more information.");
  // Each option is valid by itself and only the combination is refused. The usage of "run"
  // shortens its options to "[<options>]", while "list" spells them out.
  EXPECT_EQ(reported({"run", "--no-inner", "--tag", "t", "alpine"}),
            "64: Error: `--no-inner` cannot be used with `--tag` or `--domain`\n"
            "Usage: container run [<options>] <image> [<arguments> ...]\n"
            "  See 'container run --help' for more information.");
}

TEST(ArgumentParserCommandTree, HelpAndVersionEndCleanly) {
  EXPECT_EQ(reported({"--version"}), "0: container CLI version 1.0");
  const std::string listHelp = ArgumentParser::helpMessage(root, CommandType::of<sample::List>());
  EXPECT_EQ(reported({"list", "--help"}), "0: " + listHelp);
  // "-h" wins over the unknown option after it, and the alias gives the same text as the full
  // name.
  EXPECT_EQ(reported({"ls", "-h", "--nope"}), "0: " + listHelp);
  EXPECT_EQ(listHelp.substr(0, listHelp.find('\n')), "OVERVIEW: List containers");
  // A command that only groups others shows its own help when run alone.
  EXPECT_EQ(reported({"image"}), "0: " + ArgumentParser::helpMessage(root, CommandType::of<sample::Image>()));
  EXPECT_EQ(reported({"--help"}), "0: " + ArgumentParser::helpMessage({&root}));
}

TEST(ArgumentParserCommandTree, ExitStatusFollowsTheKindOfError) {
  // Takes the error by value with its own type, since make_exception_ptr stores the static type
  // and a base reference would slice it.
  auto code = [](auto error) { return ArgumentParser::exitCode(std::make_exception_ptr(error)); };
  EXPECT_EQ(code(UsageError("x")), 64);
  EXPECT_EQ(code(ArgumentParser::ValidationError("x")), 64);
  EXPECT_EQ(code(CleanExit::message("v")), 0);
  EXPECT_EQ(code(ExitCode(130)), 130);
  // An exception of no parser type ends with the general failure status 1.
  EXPECT_EQ(code(std::runtime_error("boom")), 1);
  EXPECT_EQ(ArgumentParser::fullMessage(std::make_exception_ptr(std::runtime_error("boom")), root),
            "Error: boom");
  // ExitCode carries a status and no text, so a command can end with its own status without
  // printing an error.
  EXPECT_EQ(ArgumentParser::fullMessage(std::make_exception_ptr(ExitCode(3)), root), "");
  // An error from run() names no command: the root's usage explains it.
  EXPECT_EQ(ArgumentParser::fullMessage(std::make_exception_ptr(UsageError("unknown option '-z'")), root),
            "Error: unknown option '-z'\nUsage: container [--debug] <subcommand>\n"
            "  See 'container --help' for more information.");
}

TEST(ArgumentParserCommandTreeDeathTest, ExitWithErrorPrintsAndEndsTheProcess) {
  // exitWithError ends the process, so it runs in a child process. The expected text is a regular
  // expression searched for in standard error, which is why the brackets are escaped.
  EXPECT_EXIT(ArgumentParser::exitWithError(std::make_exception_ptr(UsageError("bad")), root),
              testing::ExitedWithCode(64), "Error: bad\nUsage: container \\[--debug\\] <subcommand>\n");
  // An empty pattern matches any output, so this checks the status only.
  EXPECT_EXIT(ArgumentParser::exitWithError(std::make_exception_ptr(ExitCode(7)), root),
              testing::ExitedWithCode(7), "");
}

}  // namespace
