/*
 * Checks the options that shape a container's process: memory and CPU, user, labels, resource
 * limits, capabilities, masked paths, booleans and platforms. Most tests flatten a result or error
 * to text through failure() and compare it with a table or a literal. The last test puts the
 * pieces together: processOf() calls Parser::process() with arguments, flags and an image
 * configuration, and prints the resulting process as one line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Vantrel/LinuxContainer.h"

namespace {

using ContainerAPIClient::Parser;
using ContainerResource::ProcessConfiguration;
using parsertests::failure;
using User = ProcessConfiguration::User;
namespace Flags = ContainerAPIClient::Flags;

// Runs the same text through both units, since they round and overflow at different points. The
// second and third columns hold the number or the error expected for mebibytes and for bytes.
TEST(ProcessOptionParsers, MemorySizesAreCutToWholeUnits) {
  struct Case {
    std::string text;
    std::string mebibytes;
    std::string bytes;
  };
  // Fractions are scaled first and cut afterwards: 1.9g is 1945.6 MiB, which gives 1945, and
  // 2040109465.6 bytes, which gives 2040109465. Without a suffix the number means bytes, so 1.5 is
  // 1 byte. 16384p is 2^64 bytes, one more than an unsigned 64-bit number holds, yet as 2^44 MiB
  // it still fits; the last entry is too large for either unit.
  const std::vector<Case> cases = {
      {"512k", "0", "524288"},
      {"2g", "2048", "2147483648"},
      {"1536k", "1", "1572864"},
      {"1.9g", "1945", "2040109465"},
      {"1k", "0", "1024"},
      {"1.5", "0", "1"},
      {"0.99m", "0", "1038090"},
      {"16383p", "17591112302592", "18445618173802708992"},
      {"abc", "size: invalid size", "size: invalid size"},
      {"-1g", "size: invalid size", "size: invalid size"},
      {"1x", "size: invalid symbol: x", "size: invalid symbol: x"},
      {"16384p", "17592186044416",
       "invalidArgument: overflow encountered when parsing memory string: 16384p"},
      {"9000000000000p", "invalidArgument: overflow encountered when parsing memory string: 9000000000000p",
       "invalidArgument: overflow encountered when parsing memory string: 9000000000000p"},
  };
  for (const Case& c : cases) {
    std::string mebibytes;
    std::string bytes;
    const std::string mebibytesOutcome =
        failure([&] { mebibytes = std::to_string(Parser::memoryStringAsMiB(c.text)); });
    const std::string bytesOutcome =
        failure([&] { bytes = std::to_string(Parser::memoryStringAsBytes(c.text)); });
    // On failure the error takes the place of the number, so one column can state either.
    if (mebibytesOutcome != "ok") mebibytes = mebibytesOutcome;
    if (bytesOutcome != "ok") bytes = bytesOutcome;
    EXPECT_EQ(mebibytes, c.mebibytes) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(ProcessOptionParsers, ResourcesFallBackToTheDefaultsInWholeMebibytes) {
  using ContainerPersistence::MemorySize;
  // The default is 4 CPUs and the fallback memory size; storage prints as "-" when it is not set.
  auto resources = [](std::optional<std::int64_t> cpus, std::optional<std::string> memory,
                      const char* fallback) {
    const auto r = Parser::resources(cpus, memory, 4, MemorySize(fallback));
    return std::to_string(r.cpus) + " " + std::to_string(r.memoryInBytes) + " " +
           (r.storage ? "storage" : "-") + " " + std::to_string(r.cpuOverhead);
  };
  EXPECT_EQ(resources(std::nullopt, std::nullopt, "1g"), "4 1073741824 - 1");
  // Memory is counted in whole mebibytes and then turned back into bytes: 1536k is 1.5 MiB, is cut
  // to 1 and comes out as 1048576.
  EXPECT_EQ(resources(2, "1536k", "1g"), "2 1048576 - 1");
  // An explicit 0 is a given value and does not bring back the default of 4 CPUs.
  EXPECT_EQ(resources(0, "512k", "1g"), "0 0 - 1");
  // The default memory is cut in the same way as a given one: 1.9m ends as 1 MiB.
  EXPECT_EQ(resources(std::nullopt, std::nullopt, "1.9m"), "4 1048576 - 1");
  // 16384p passes as a count of mebibytes, but the step back to bytes would need 2^64, so the
  // overflow is reported there.
  EXPECT_EQ(failure([&] { resources(1, "16384p", "1g"); }),
            "invalidArgument: overflow encountered when parsing memory string: 16384p");
  EXPECT_EQ(failure([&] { resources(1, "lots", "1g"); }), "size: invalid size");
}

// Shows which alternative the user holds, raw text or numeric ids, because "1000:1000" would look
// the same in both. Supplemental groups follow, each with a '+'.
std::string described(const Parser::UserAndGroups& result) {
  std::string text = std::holds_alternative<User::Raw>(result.user.value()) ? "raw " : "id ";
  text += result.user.description();
  for (std::uint32_t group : result.groups) text += " +" + std::to_string(group);
  return text;
}

TEST(ProcessOptionParsers, User) {
  const User fallback = User::raw("nobody");
  struct Case {
    std::optional<std::string> user;
    std::optional<std::uint32_t> uid, gid;
    std::string expected;
  };
  // A non-empty user wins and the uid and gid beside it are ignored; an empty one counts as not
  // given. uid and gid together make an id, but a uid alone becomes raw text. A gid alone keeps
  // the fallback user and is added as a supplemental group. Zero is a real id, not a missing one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "raw nobody"},
      {"app", 1000, 20, "raw app"},
      {"", 1000, std::nullopt, "raw 1000"},
      {"", 1000, 20, "id 1000:20"},
      {std::nullopt, std::nullopt, 20, "raw nobody +20"},
      {std::nullopt, 0, 0, "id 0:0"},
      {"1000:1000", std::nullopt, std::nullopt, "raw 1000:1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(described(Parser::user(c.user, c.uid, c.gid, fallback)), c.expected);
}

TEST(ProcessOptionParsers, Labels) {
  auto labels = [](const std::vector<std::string>& entries) {
    return failure([&] { Parser::labels(entries); });
  };
  EXPECT_EQ(labels({"a=1", "b", "a=2"}), "ok");
  // The later "a" replaces the earlier one, and a label without '=' gets an empty value.
  std::map<std::string, std::string> expected = {{"a", "2"}, {"b", ""}};
  EXPECT_EQ(Parser::labels({"a=1", "b", "a=2"}), expected);
  // Empty parts around '=' are skipped, so "a==1" has the two parts a and 1, and "=x" has just x,
  // which becomes the key. "a=1=2" has three parts and is refused, as is "=" with none.
  EXPECT_EQ(Parser::labels({"a==1"}), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(Parser::labels({"=x"}), (std::map<std::string, std::string>{{"x", ""}}));
  EXPECT_EQ(Parser::labels({"k=v w"}), (std::map<std::string, std::string>{{"k", "v w"}}));
  EXPECT_EQ(labels({"a=1=2"}), "invalidArgument: invalid label format a=1=2");
  EXPECT_EQ(labels({"ok=1", "="}), "invalidArgument: invalid label format =");
  EXPECT_EQ(labels({"ok=1", ""}), "invalidArgument: label cannot be an empty string");
}

std::string limits(const std::vector<std::string>& entries) {
  std::string text;
  const std::string outcome = failure([&] {
    // Prints the soft limit before the hard one and ends each with ';', so the order of several
    // limits is checked too.
    for (const auto& limit : Parser::rlimits(entries))
      text += limit.limit() + " " + std::to_string(limit.soft()) + " " + std::to_string(limit.hard()) + ";";
  });
  return outcome == "ok" ? text : outcome;
}

TEST(ProcessOptionParsers, ResourceLimits) {
  const std::string types =
      "core, cpu, data, fsize, locks, memlock, msgqueue, nice, nofile, nproc, rss, rtprio, rttime, "
      "sigpending, stack";
  struct Case {
    std::vector<std::string> entries;
    std::string expected;
  };
  // One value sets both limits. "unlimited" and -1 both mean the largest unsigned 64-bit number,
  // and case and blanks around values don't matter. Only the first '=' splits, which is why
  // "nofile==5" complains about the value '=5'. Most messages give the type in lower case, but the
  // duplicate error repeats it as typed. Duplicates are found across case: nofile and NOFILE are
  // the same limit.
  const std::vector<Case> cases = {
      {{"NOFILE=1024:2048"}, "RLIMIT_NOFILE 1024 2048;"},
      {{"nofile=unlimited"}, "RLIMIT_NOFILE 18446744073709551615 18446744073709551615;"},
      {{"nofile=-1"}, "RLIMIT_NOFILE 18446744073709551615 18446744073709551615;"},
      {{"nofile= UNLIMITED :\t-1"}, "RLIMIT_NOFILE 18446744073709551615 18446744073709551615;"},
      {{"core=+0", "stack=8192:unlimited"}, "RLIMIT_CORE 0 0;RLIMIT_STACK 8192 18446744073709551615;"},
      {{"nofile=2048:1024"},
       "invalidArgument: ulimit 'nofile' soft limit (2048) cannot exceed hard limit (1024)"},
      {{"as=1"}, "invalidArgument: unsupported ulimit type 'as': valid types are " + types},
      {{"NoFile"}, "invalidArgument: invalid ulimit format 'NoFile': expected <type>=<soft>[:<hard>]"},
      {{"nofile="}, "invalidArgument: invalid ulimit format 'nofile=': expected <type>=<soft>[:<hard>]"},
      {{"nofile=:"}, "invalidArgument: invalid ulimit format 'nofile=:': expected <type>=<soft>[:<hard>]"},
      {{"nofile=ten"},
       "invalidArgument: invalid ulimit value 'ten' for 'nofile': must be a non-negative integer or "
       "'unlimited'"},
      {{"NPROC=1:-2"},
       "invalidArgument: invalid ulimit value '-2' for 'nproc': must be a non-negative integer or "
       "'unlimited'"},
      {{"nofile==5"},
       "invalidArgument: invalid ulimit value '=5' for 'nofile': must be a non-negative integer or "
       "'unlimited'"},
      {{"nofile=1", "NOFILE=2"}, "invalidArgument: duplicate ulimit type: NOFILE"},
  };
  // front() needs at least one entry, so a case with an empty list can't be added here without
  // changing this message.
  for (const Case& c : cases) EXPECT_EQ(limits(c.entries), c.expected) << c.entries.front();
  // Matches the 15 names listed in types; a new limit has to be added in both places.
  EXPECT_EQ(Parser::ulimitNameToRlimit().size(), 15u);
}

TEST(ProcessOptionParsers, Capabilities) {
  // Names are upper-cased and get the CAP_ prefix if they lack it, except for ALL, which stays
  // bare. Order and duplicates are kept, so chown appears twice in the result.
  const auto result =
      Parser::capabilities({"all", "chown", "CAP_KILL", "net_admin", "chown"}, {"Cap_Sys_Admin"});
  EXPECT_EQ(result.capAdd,
            (std::vector<std::string>{"ALL", "CAP_CHOWN", "CAP_KILL", "CAP_NET_ADMIN", "CAP_CHOWN"}));
  EXPECT_EQ(result.capDrop, (std::vector<std::string>{"CAP_SYS_ADMIN"}));
  EXPECT_EQ(failure([] { Parser::capabilities({}, {"CAP_FLY"}); }),
            "capability: invalid CapabilityName 'CAP_FLY'");
}

TEST(ProcessOptionParsers, MaskedAndReadOnlyPathsStartFromTheRuntimeDefaults) {
  const std::vector<std::string> masked = Vantrel::LinuxContainer::defaultMaskedPaths();
  const std::vector<std::string> readonly = Vantrel::LinuxContainer::defaultReadonlyPaths();
  // ASSERT ends the test here if the size is wrong, which keeps front() and back() below from
  // running on an empty list.
  ASSERT_EQ(masked.size(), 11u);
  EXPECT_EQ(masked.front(), "/proc/asound");
  EXPECT_EQ(masked.back(), "/sys/devices/virtual/powercap");
  EXPECT_EQ(readonly, (std::vector<std::string>{"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys",
                                                "/proc/sysrq-trigger"}));

  // Takes the list by value, so the defaults held by the test stay unchanged between checks.
  auto with = [](std::vector<std::string> list, std::initializer_list<std::string> more) {
    list.insert(list.end(), more);
    return list;
  };
  // No option gives std::nullopt, while "none" gives an empty list. Callers must keep the two
  // apart: the first states no choice, the second asks for no paths.
  EXPECT_EQ(Parser::maskedPaths({}), std::nullopt);
  EXPECT_EQ(Parser::maskedPaths({"none"}), std::vector<std::string>{});
  // Given paths are added after the defaults. Trailing slashes are trimmed before comparing, so
  // "/a/" and "/a" are added once, and /proc/kcore adds no second entry to the result.
  EXPECT_EQ(Parser::maskedPaths({"/a/", "/a", "/proc/kcore"}), with(masked, {"/a"}));
  // NONE, in any case and with blanks around it, discards the defaults and the paths before it,
  // here "/x"; later paths start a new list. Trimming slashes leaves "/" itself intact.
  EXPECT_EQ(Parser::maskedPaths({"/x", " NONE ", "/y//", "/"}), (std::vector<std::string>{"/y", "/"}));
  EXPECT_EQ(Parser::readonlyPaths({" /data "}), with(readonly, {"/data"}));
  // The good path before it doesn't help: one relative path fails the whole option. Blanks are
  // ignored when a path is read, but the message quotes the text with them.
  EXPECT_EQ(
      failure([] {
        Parser::maskedPaths({"/ok", " a"});
      }),
      "invalidArgument: invalid path ' a' for --masked-path: path must be absolute, or the NONE sentinel");
  EXPECT_EQ(
      failure([] { Parser::readonlyPaths({""}); }),
      "invalidArgument: invalid path '' for --read-only-path: path must be absolute, or the NONE sentinel");
}

TEST(ProcessOptionParsers, BooleansAndPlatforms) {
  EXPECT_EQ(Parser::parseBool("T"), true);
  EXPECT_EQ(Parser::parseBool("false"), false);
  // An unknown word gives std::nullopt instead of false, so a caller can tell bad input from a
  // real "false".
  EXPECT_EQ(Parser::parseBool("yes"), std::nullopt);
  EXPECT_EQ(Parser::platform("linux/amd64").description(), "linux/amd64");
  // The architecture is stored as it was given, not rewritten to another name for it.
  EXPECT_EQ(Parser::platform("linux", "aarch64").storedArchitecture(), "aarch64");
  EXPECT_EQ(Parser::platform("linux", "aarch64").os(), "linux");
  // rfind with position 0 tests for a prefix. The rest of the message is left open on purpose
  // here, since just the kind of error is checked.
  EXPECT_EQ(failure([] { Parser::platform("nope"); }).rfind("invalidArgument: ", 0), 0u);
}

// Prints the process as "command | cwd | user | tty | env | limits". Limits appear only as a
// count, because their contents are covered by the ResourceLimits test.
std::string processOf(const std::vector<std::string>& arguments, const Flags::Process& process,
                      const Flags::Management& management,
                      const std::optional<VantrelOCI::ImageConfig>& config) {
  std::string text;
  const std::string outcome = failure([&] {
    const ProcessConfiguration p = Parser::process(arguments, process, management, config);
    text = p.executable;
    for (const std::string& argument : p.arguments) text += " " + argument;
    text += " | cwd " + p.workingDirectory + " | user " + p.user.description();
    for (std::uint32_t group : p.supplementalGroups) text += " +" + std::to_string(group);
    text += std::string(" | tty ") + (p.terminal ? "1" : "0") + " | env";
    for (const std::string& entry : p.environment) text += " " + entry;
    text += " | limits " + std::to_string(p.rlimits.size());
  });
  return outcome == "ok" ? text : outcome;
}

TEST(ProcessOptionParsers, ProcessFromOptionsAndImage) {
  VantrelOCI::ImageConfig image;
  image.entrypoint = std::vector<std::string>{"/init"};
  image.cmd = std::vector<std::string>{"-v"};
  // "BROKEN" has no '=', and the expected environments below leave it out.
  image.env = std::vector<std::string>{"PATH=/bin", "BROKEN"};
  image.workingDir = "/srv";
  // Has neither entrypoint nor cmd, so without arguments there is nothing to run.
  VantrelOCI::ImageConfig bare;
  VantrelOCI::ImageConfig withUser;
  withUser.cmd = std::vector<std::string>{"sh"};
  withUser.user = "";

  struct Case {
    std::vector<std::string> arguments;
    Flags::Process process;
    Flags::Management management;
    std::optional<VantrelOCI::ImageConfig> config;
    std::string expected;
  };
  // Arguments replace the image's cmd but keep its entrypoint. An entrypoint option replaces both,
  // so "sh" runs without the image's "-v"; an empty one counts as not given. With no user the
  // process runs as 0:0, and a gid alone is added to that as a group. The working directory falls
  // back from the option to the image and then to "/". Designated initialisers must follow the
  // order in which the flags are declared.
  const std::vector<Case> cases = {
      {{}, {}, {}, image, "/init -v | cwd /srv | user 0:0 | tty 0 | env PATH=/bin | limits 0"},
      {{}, {}, {.entrypoint = "sh"}, image, "sh | cwd /srv | user 0:0 | tty 0 | env PATH=/bin | limits 0"},
      {{"-c", "ls"},
       {},
       {.entrypoint = "sh"},
       image,
       "sh -c ls | cwd /srv | user 0:0 | tty 0 | env PATH=/bin | limits 0"},
      {{"echo"},
       {},
       {.entrypoint = ""},
       image,
       "/init echo | cwd /srv | user 0:0 | tty 0 | env PATH=/bin | limits 0"},
      {{"top"},
       {.env = {"PATH=/usr/bin", "X=1"}, .gid = 20, .tty = true, .cwd = "/w", .ulimits = {"nofile=8"}},
       {},
       image,
       "/init top | cwd /w | user 0:0 +20 | tty 1 | env PATH=/usr/bin X=1 | limits 1"},
      {{}, {}, {}, withUser, "sh | cwd / | user  | tty 0 | env | limits 0"},
      {{"true"}, {.user = "app"}, {}, std::nullopt, "true | cwd / | user app | tty 0 | env | limits 0"},
      {{}, {}, {}, bare, "invalidArgument: command/entrypoint not specified for container process"},
      {{}, {}, {}, std::nullopt, "invalidArgument: command/entrypoint not specified for container process"},
      {{},
       {.envFile = {"/nonexistent/env"}},
       {},
       std::nullopt,
       "invalidArgument: failed to read envfile at /nonexistent/env"},
      {{"x"},
       {.ulimits = {"as=1"}},
       {},
       std::nullopt,
       "invalidArgument: unsupported ulimit type 'as': valid types are core, cpu, data, fsize, locks, "
       "memlock, "
       "msgqueue, nice, nofile, nproc, rss, rtprio, rttime, sigpending, stack"},
  };
  // The expected text doubles as the label of a failing case, as the cases have no names.
  for (const Case& c : cases)
    EXPECT_EQ(processOf(c.arguments, c.process, c.management, c.config), c.expected) << c.expected;
}

}  // namespace
