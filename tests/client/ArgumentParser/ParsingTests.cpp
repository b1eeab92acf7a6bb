/*
 * Parses word lists into sample::Options and compares the result, or the error, with one line of
 * text. outcome() does the parsing and turns both kinds of error into prefixed strings, while
 * withDefaults() builds the expected line from the untouched defaults, so a table row names just
 * the fields it changes. Validation order, help requests and clashing declarations have tests of
 * their own, because they show up in a shared log or as other exceptions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "SampleDeclarations.h"

namespace {

using ArgumentParser::CleanExit;
using ArgumentParser::UsageError;
using ArgumentParser::ValidationError;

// The parsed group printed on one line, or "error: " and the usage error's message.
std::string outcome(const std::vector<std::string>& words) {
  // A ValidationError gets its own prefix, so the table can tell an error raised by the sample's
  // own checks from one the parser words itself. CleanExit is not caught here: a help request
  // passes through to the caller.
  try {
    return sample::printed(ArgumentParser::parse<sample::Options>(words));
  } catch (const ValidationError& error) {
    return "validation: " + error.message();
  } catch (const UsageError& error) {
    return "error: " + error.message();
  }
}

// Has to match the field order and format of sample::printed() and the initial values in
// sample::Options; changing either means changing this text.
const std::string defaults =
    "env=[] uid=- i=0 t=0 cwd=- count=3 arch=[arm64] colour=red cache=- kernel=- timeout=- tags=[] "
    "domain=- noInner=0";

// The defaults with some fields changed: {{"uid", "5"}} gives "... uid=5 ...".
std::string withDefaults(std::initializer_list<std::pair<std::string, std::string>> changes) {
  // The added leading space lets the first field be found like the others, by a space, its name
  // and an equals sign. The space also keeps a search for t from matching the end of count=.
  std::string text = " " + defaults;
  for (const auto& [field, value] : changes) {
    // Adding 1 steps over the space to the field's name. For uid, the match is at 7, so start is 8
    // and end is 13, and the five characters `uid=-` are replaced. The field must be one that
    // printed() writes.
    const std::size_t start = text.find(" " + field + "=") + 1;
    const std::size_t end = text.find(' ', start);
    // noInner is the last field, so no space follows it and the replacement runs to the end of the
    // text.
    text.replace(start, end == std::string::npos ? std::string::npos : end - start, field + "=" + value);
  }
  return text.substr(1);
}

TEST(ArgumentParserParsing, WordsBecomeValues) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // Single options keep their last value, while lists collect theirs; the first --arch given drops
  // the default arm64 instead of adding to it. A separate word such as --tty is not taken as a
  // value, but -1 and - are, and = attaches whatever follows it. In a bundle just the last letter
  // may take a value: -ie X works, -ei X is unknown. The numbers sit at the type limits:
  // 4294967295 is the largest 32-bit uid, and 9223372036854775808 is one too many for count.
  const std::vector<Case> cases = {
      {{}, defaults},
      {{"--uid", "5"}, withDefaults({{"uid", "5"}})},
      {{"--uid=5"}, withDefaults({{"uid", "5"}})},
      {{"--uid", "+7"}, withDefaults({{"uid", "7"}})},
      {{"--uid", "4294967295"}, withDefaults({{"uid", "4294967295"}})},
      {{"--cwd="}, withDefaults({{"cwd", ""}})},
      {{"--cwd=a=b"}, withDefaults({{"cwd", "a=b"}})},
      {{"--cwd=-x"}, withDefaults({{"cwd", "-x"}})},
      {{"-w", "/a"}, withDefaults({{"cwd", "/a"}})},
      {{"--workdir", "/a"}, withDefaults({{"cwd", "/a"}})},
      {{"--cwd", "/a"}, withDefaults({{"cwd", "/a"}})},
      {{"--cwd", "/a", "--cwd", "/b"}, withDefaults({{"cwd", "/b"}})},
      {{"-e", "A=1", "--env", "B", "-e", "A=2"}, withDefaults({{"env", "[A=1,B,A=2]"}})},
      {{"--arch", "amd64"}, withDefaults({{"arch", "[amd64]"}})},
      {{"--arch", "amd64", "--arch=arm64"}, withDefaults({{"arch", "[amd64,arm64]"}})},
      {{"-c", "-1"}, withDefaults({{"count", "-1"}})},
      {{"--count", "0"}, withDefaults({{"count", "0"}})},
      {{"-w", "-"}, withDefaults({{"cwd", "-"}})},
      {{"-it"}, withDefaults({{"i", "1"}, {"t", "1"}})},
      {{"-ti"}, withDefaults({{"i", "1"}, {"t", "1"}})},
      {{"-ie", "X"}, withDefaults({{"env", "[X]"}, {"i", "1"}})},
      {{"--colour", "green"}, withDefaults({{"colour", "green"}})},
      {{"--enable-cache"}, withDefaults({{"cache", "true"}})},
      {{"--disable-cache"}, withDefaults({{"cache", "false"}})},
      {{"--enable-cache", "--disable-cache"}, withDefaults({{"cache", "false"}})},
      {{"--disable-cache", "--enable-cache"}, withDefaults({{"cache", "true"}})},
      {{"--kernel", "vmlinux"}, withDefaults({{"kernel", "/abs/vmlinux"}})},
      {{"--timeout", "30"}, withDefaults({{"timeout", "30"}})},
      {{"--tag", "a", "--domain", "d", "--tag", "b"}, withDefaults({{"tags", "[a,b]"}, {"domain", "d"}})},
      {{"--no-inner"}, withDefaults({{"noInner", "1"}})},

      {{"--nope"}, "error: Unknown option '--nope'"},
      {{"--nope=1"}, "error: Unknown option '--nope'"},
      {{"-x"}, "error: Unknown option '-x'"},
      {{"-w/a"}, "error: Unknown option '-w/a'"},
      {{"-ei", "X"}, "error: Unknown option '-ei'"},
      {{"-itx"}, "error: Unknown option '-itx'"},
      {{"--uid"}, "error: Missing value for '--uid <uid>'"},
      {{"-w"}, "error: Missing value for '-w <dir>'"},
      {{"--cwd", "--tty"}, "error: Missing value for '--cwd <dir>'"},
      {{"--cwd", "--"}, "error: Missing value for '--cwd <dir>'"},
      {{"-ie"}, "error: Missing value for '-e <env>'"},
      {{"--uid", "-1"}, "error: The value '-1' is invalid for '--uid <uid>'"},
      {{"--uid", "4294967296"}, "error: The value '4294967296' is invalid for '--uid <uid>'"},
      {{"--uid", "ten"}, "error: The value 'ten' is invalid for '--uid <uid>'"},
      {{"--uid", ""}, "error: The value '' is invalid for '--uid <uid>'"},
      {{"--count", "1.5"}, "error: The value '1.5' is invalid for '--count <count>'"},
      {{"--count=9223372036854775808"},
       "error: The value '9223372036854775808' is invalid for '--count <count>'"},
      {{"--colour", "Green"}, "error: The value 'Green' is invalid for '--colour <colour>'"},
      {{"--tty=true"}, "error: The flag '--tty' takes no value"},
      {{"--timeout", "soon"}, "validation: Invalid timeout value: soon"},
      {{"--timeout", "forever"}, "error: The value 'forever' is invalid for '--timeout <timeout>': no end"},
      {{"stray"}, "error: Unexpected argument 'stray'"},
      {{"--", "--tty"}, "error: Unexpected argument '--tty'"},
      {{"--no-inner", "--tag", "a"}, "validation: `--no-inner` cannot be used with `--tag` or `--domain`"},
      {{"--domain", "d", "--no-inner"}, "validation: `--no-inner` cannot be used with `--tag` or `--domain`"},
  };
  for (const Case& c : cases) {
    std::string words;
    // Quotes make an empty word visible in the failure message.
    for (const std::string& word : c.words) words += "'" + word + "' ";
    EXPECT_EQ(outcome(c.words), c.expected) << words;
  }
}

TEST(ArgumentParserParsing, GroupsAreValidatedInnerFirstAfterEveryValueIsSet) {
  // The log lives as long as the process and earlier parses have added to it, so it must be
  // emptied before an exact comparison.
  sample::validationLog().clear();
  ArgumentParser::parse<sample::Options>({"--no-inner"});
  EXPECT_EQ(sample::validationLog(), (std::vector<std::string>{"inner", "options"}));
}

TEST(ArgumentParserParsing, HelpIsAskedForUnlessItIsAValue) {
  // In the last list -h comes before the unknown --x, and help is still given instead of an error.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--tty", "-h", "--x"}}) {
    try {
      ArgumentParser::parse<sample::Options>(words);
      // Reached when parse() returns normally, which would otherwise let the test pass without
      // checking anything.
      ADD_FAILURE() << "no help for " << words.front();
    } catch (const CleanExit& exit) {
      EXPECT_NE(exit.text().find("USAGE: "), std::string::npos);
      EXPECT_NE(exit.text().find("--enable-cache/--disable-cache"), std::string::npos);
    }
  }
  // Joined by =, the word is the value of --cwd. After -- it is a positional argument, and Options
  // declares none.
  EXPECT_EQ(outcome({"--cwd=--help"}), withDefaults({{"cwd", "--help"}}));
  EXPECT_EQ(outcome({"--", "-h"}), "error: Unexpected argument '-h'");
}

TEST(ArgumentParserParsing, DeclaringAClashingNameIsAProgrammingError) {
  struct Clash {
    bool a = false;
    bool b = false;
    void declare(ArgumentParser::Declarations& d) {
      d.flag(a, "all", {.names = ArgumentParser::Name::shortAndLong()});
      d.flag(b, "attach", {.names = ArgumentParser::Name::shortAndLong()});
    }
  };
  // Both flags derive the short name -a from their first letter. The word list is empty, so the
  // clash is found from the declarations alone, and as a logic_error it is kept apart from the
  // errors a user's input can cause.
  EXPECT_THROW(ArgumentParser::parse<Clash>({}), std::logic_error);
}

}  // namespace
