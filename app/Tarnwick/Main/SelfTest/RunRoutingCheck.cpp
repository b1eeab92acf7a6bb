// The run mode's command-line contract: where each docker-style flag goes,
// which flags the mode keeps, where flag parsing stops, and every refusal.
#include "Tarnwick/Main/RunCLI.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

using Names = std::vector<std::string>;

std::string boolText(bool value) {
  return value ? "true" : "false";
}

// Writes the whole invocation, so that a FAIL line shows where a misrouted flag ended up. A field
// added to Invocation shows up only once it is added here.
std::string invocationText(const RunCLI::Invocation& invocation) {
  return "Invocation(image: " + quotedText(invocation.image) + ", command: " + listText(invocation.command) +
         ", process: " + listText(invocation.process) + ", management: " + listText(invocation.management) +
         ", resource: " + listText(invocation.resource) + ", name: " + optionalText(invocation.name) +
         ", cidfile: " + optionalText(invocation.cidfile) + ", detach: " + boolText(invocation.detach) +
         ", autoRemove: " + boolText(invocation.autoRemove) +
         ", pullPolicy: " + quotedText(invocation.pullPolicy) + ", verbose: " + boolText(invocation.verbose) +
         ", quiet: " + boolText(invocation.quiet) + ")";
}

// The refusal the parser must give; returning normally fails the check with
// `notThrown`, any error other than the parser's own ends it unchanged.
RunCLI::ParseError refusal(const Names& arguments, const std::string& notThrown) {
  // The error is returned as a copy, so callers can look at its message and isHelp after the
  // handler has ended.
  try {
    RunCLI::parseArgs(arguments);
  } catch (const RunCLI::ParseError& error) {
    return error;
  }
  fail(notThrown);
}

// A missing message contains nothing, so the answer is false even for an empty piece.
bool contains(const std::optional<std::string>& text, const std::string& piece) {
  return text && text->find(piece) != std::string::npos;
}

}  // namespace

// Only parses and starts no container. Each block is a case of its own, and the first one that
// differs ends the check, so later cases go unreported until it is mended.
void runRouting() {
  {
    // A flag and its value stay together as two neighbouring entries, in the order given and in
    // the spelling used: "-p" is not turned into a long form. "--name" is both read into the name
    // field and kept in the management list.
    const auto parsed = RunCLI::parseArgs(
        {"--env", "FOO=bar", "--cpus", "2", "--name", "x", "-p", "80:80", "alpine", "echo", "hi"});
    if (parsed.process != Names{"--env", "FOO=bar"})
      fail("process bucket wrong: " + listText(parsed.process));
    if (parsed.resource != Names{"--cpus", "2"}) fail("resource bucket wrong: " + listText(parsed.resource));
    if (parsed.management != Names{"--name", "x", "-p", "80:80"})
      fail("management bucket wrong: " + listText(parsed.management));
    if (parsed.name != "x" || parsed.image != "alpine" || parsed.command != Names{"echo", "hi"})
      fail("name/image/command wrong: " + optionalText(parsed.name) + " " + quotedText(parsed.image) + " " +
           listText(parsed.command));
  }
  {
    // These flags take no value. A parser that took the next word for one would swallow
    // "--rosetta" or the image.
    const auto parsed = RunCLI::parseArgs({"-t", "--init", "--rosetta", "alpine"});
    if (parsed.process != Names{"-t"} || parsed.management != Names{"--init", "--rosetta"} ||
        parsed.image != "alpine" || !parsed.command.empty())
      fail("boolean routing wrong: " + listText(parsed.process) + " " + listText(parsed.management) + " " +
           quotedText(parsed.image) + " " + listText(parsed.command));
  }
  {
    // The flags the mode handles itself must leave all three lists empty, since nothing of them is
    // to be passed on.
    const auto parsed = RunCLI::parseArgs({"-d", "--rm", "--pull", "always", "--verbose", "alpine"});
    if (!parsed.detach || !parsed.autoRemove || parsed.pullPolicy != "always" || !parsed.verbose ||
        !parsed.process.empty() || !parsed.management.empty() || !parsed.resource.empty())
      fail("Narvo-side flag parsing wrong: " + invocationText(parsed));
  }
  {
    // "--cpus=2" is split at the equals sign into "--cpus" and "2", so later code sees one form
    // whichever way the value was written.
    const auto parsed = RunCLI::parseArgs({"--cpus=2", "--name=foo", "alpine"});
    if (parsed.resource != Names{"--cpus", "2"} || parsed.management != Names{"--name", "foo"} ||
        parsed.name != "foo")
      fail("inline =value wrong: " + listText(parsed.resource) + " " + listText(parsed.management) + " " +
           optionalText(parsed.name));
  }
  {
    // After "--" the next word is the image even though it starts with dashes, and the "--" itself
    // appears in no list.
    const auto parsed = RunCLI::parseArgs({"--env", "A=1", "--", "--not-a-flag", "arg2"});
    if (parsed.process != Names{"--env", "A=1"} || parsed.image != "--not-a-flag" ||
        parsed.command != Names{"arg2"})
      fail("-- termination wrong: " + listText(parsed.process) + " " + quotedText(parsed.image) + " " +
           listText(parsed.command));
  }
  {
    // Everything after the image belongs to the command. Before the image, "--restart" would be
    // refused and "-e" would be taken as a flag.
    const auto parsed = RunCLI::parseArgs({"alpine", "--restart", "always", "-e", "X=1"});
    if (parsed.image != "alpine" || parsed.command != Names{"--restart", "always", "-e", "X=1"} ||
        !parsed.process.empty() || !parsed.management.empty())
      fail("post-IMAGE argv was reparsed: " + listText(parsed.command));
  }

  // One row of the table below: accepts judges the message, notThrown is reported when parsing
  // succeeds, and wrong is put before a message that accepts turned down.
  struct Refusal {
    Names arguments;
    // Takes an optional because a refusal may come without a message, as the one for an empty
    // argument list must.
    std::function<bool(const std::optional<std::string>&)> accepts;
    std::string notThrown;
    std::string wrong;
  };
  const auto equals = [](std::string expected) {
    // Captures by value: the returned function outlives this call and its parameter.
    return [expected](const std::optional<std::string>& message) { return message == expected; };
  };
  const auto containing = [](std::vector<std::string> pieces) {
    // All pieces must occur, in whatever order. A refusal without a message is turned down, as
    // contains is false for it.
    return [pieces](const std::optional<std::string>& message) {
      return std::all_of(pieces.begin(), pieces.end(),
                         [&](const auto& piece) { return contains(message, piece); });
    };
  };
  // Rows with equals fix the full wording; rows with containing fix only the telling part, so the
  // rest of those messages can be reworded freely.
  const Refusal refusals[] = {
      {{"--bogus", "alpine"},
       equals("unknown flag: --bogus"),
       "unknown flag not rejected",
       "unknown flag message wrong: "},
      {{"-i", "alpine"},
       containing({"interactive runs aren't supported"}),
       "-i not rejected",
       "-i message wrong: "},
      {{"--restart", "always", "alpine"},
       containing({"--restart", "no equivalent"}),
       "--restart not rejected",
       "--restart message wrong: "},
      {{"--name"},
       equals("flag --name needs a value"),
       "trailing --name without a value not rejected",
       "trailing-value message wrong: "},
      {{},
       [](const auto& message) { return !message; },
       "empty argv not rejected",
       "empty-argv error should carry no message: "},
      {{"--verbose", "--quiet", "alpine"},
       containing({"mutually exclusive"}),
       "--verbose --quiet combo not rejected",
       "verbose/quiet message wrong: "},
      {{"--pull", "sometimes", "alpine"},
       containing({"invalid --pull value"}),
       "invalid --pull value not rejected",
       "--pull message wrong: "},
  };
  for (const auto& expected : refusals) {
    // Two stages: refusal fails the check when nothing is thrown, and only then is the message
    // judged.
    const auto error = refusal(expected.arguments, expected.notThrown);
    if (!expected.accepts(error.message)) fail(expected.wrong + error.message.value_or("nil"));
  }

  {
    // "--cidfile" is kept by the mode and must not show up in the management list, while "--name"
    // beside it still does.
    const auto parsed = RunCLI::parseArgs({"--cidfile", "/tmp/narvo-selftest.cid", "--name", "x", "alpine"});
    if (parsed.cidfile != "/tmp/narvo-selftest.cid" || parsed.management != Names{"--name", "x"})
      fail("--cidfile routing wrong: cidfile=" + parsed.cidfile.value_or("nil") +
           " management=" + listText(parsed.management));
  }
  // One "i" anywhere in a cluster of short flags makes the run interactive, so "-dit" is refused
  // although "d" and "t" are fine by themselves.
  for (const std::string flag : {"-it", "-ti", "-dit", "-tid"}) {
    const auto error = refusal({flag, "alpine"}, flag + " not rejected as interactive");
    if (!contains(error.message, "interactive runs aren't supported"))
      fail(flag + " message wrong: " + error.message.value_or("nil"));
  }
  {
    // The cluster is taken apart letter by letter: "d" sets detach and "t" goes to the process
    // list as "-t", just as if "-d -t" had been given.
    const auto parsed = RunCLI::parseArgs({"-dt", "alpine"});
    if (!parsed.detach || parsed.process != Names{"-t"})
      fail("-dt cluster expansion wrong: detach=" + boolText(parsed.detach) +
           " process=" + listText(parsed.process));
  }
  {
    // The unknown "x" has to win over the refusal of "i", so a cluster must be looked at to its
    // end before it is turned down as interactive. The message names the whole cluster, not the
    // single letter.
    const auto error = refusal({"-itx", "alpine"}, "-itx not rejected");
    if (error.message != "unknown flag: -itx") fail("-itx message wrong: " + error.message.value_or("nil"));
  }
  {
    // Help also arrives as a ParseError. An empty argument list gives no message either, so
    // callers need isHelp to recognise a request for help.
    const auto error = refusal({"--help"}, "--help did not throw");
    if (!error.isHelp || error.message)
      fail("--help parse result wrong: isHelp=" + boolText(error.isHelp) +
           " message=" + error.message.value_or("nil"));
  }
  {
    // Docker uses "-h" for the host name, so it is refused here with a pointer to "--help".
    const auto error = refusal({"-h", "myhost", "alpine"}, "-h not rejected");
    if (!contains(error.message, "--help"))
      fail("-h message missing --help hint: " + error.message.value_or("nil"));
  }
}

}  // namespace SelfTest::Checks
