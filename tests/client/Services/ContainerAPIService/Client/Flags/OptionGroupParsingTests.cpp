// Whole argument lists parsed into the groups and printed back in canonical
// long form, with the parser's usage errors for what a group refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "GroupArguments.h"
#include "TestSupport.h"

namespace {

namespace Flags = ContainerAPIClient::Flags;
using flagstests::arguments;
using flagstests::quoted;

// The group parsed from the words and printed back, or "error: " and the usage error.
template <class Group>
std::string outcome(const std::vector<std::string>& words) {
  // ValidationError is caught by this handler too, which is how the --no-dns cases below get their
  // message. An exception of another type leaves the function and fails the test.
  try {
    // The overload of arguments is picked by the group type, so a group without one in
    // GroupArguments.h doesn't compile here.
    return quoted(arguments(ArgumentParser::parse<Group>(words)));
  } catch (const ArgumentParser::UsageError& error) {
    return "error: " + error.message();
  }
}

// One row of a table: the words to parse and the exact text that outcome must return, either the
// quoted canonical words or the error line.
struct Case {
  std::vector<std::string> words;
  std::string printed;
};

template <class Group>
void expectOutcomes(const std::vector<Case>& cases) {
  // The input words are added to the failure message, since a row has no other name to tell it
  // apart.
  for (const Case& c : cases) EXPECT_EQ(outcome<Group>(c.words), c.printed) << quoted(c.words);
}

TEST(OptionGroupParsing, ProcessAndResource) {
  // Output follows field order, not input order: --user before --gid comes back as --gid, then
  // --user. Within one repeatable option the input order stays, so B=2 remains before A=1. The uid
  // limits are those of 32 unsigned bits: 4294967295 is the largest accepted, and 4294967296 is
  // refused instead of wrapping to 0. Joined flags such as "-it" are split, but a value joined to
  // its short option, as in "-w/srv", is an unknown option.
  expectOutcomes<Flags::Process>({
      {{}, ""},
      {{"-w", "/srv"}, "'--cwd' '/srv'"},
      {{"--workdir", "/srv"}, "'--cwd' '/srv'"},
      {{"--cwd", "/srv"}, "'--cwd' '/srv'"},
      {{"--ulimit", "nofile=1024", "--ulimit", "nproc=10:20"},
       "'--ulimit' 'nofile=1024' '--ulimit' 'nproc=10:20'"},
      {{"-e", "B=2", "-e", "A=1"}, "'--env' 'B=2' '--env' 'A=1'"},
      {{"--env-file", "a.env", "--user", "app", "--gid", "20"},
       "'--env-file' 'a.env' '--gid' '20' '--user' 'app'"},
      {{"--uid", "4294967295"}, "'--uid' '4294967295'"},
      {{"-i", "-t"}, "'--interactive' '--tty'"},
      {{"-it"}, "'--interactive' '--tty'"},
      {{"-u", "1000:1000"}, "'--user' '1000:1000'"},
      {{"--uid", "4294967296"}, "error: The value '4294967296' is invalid for '--uid <uid>'"},
      {{"--uid", "-1"}, "error: The value '-1' is invalid for '--uid <uid>'"},
      {{"--gid", "staff"}, "error: The value 'staff' is invalid for '--gid <gid>'"},
      {{"-w/srv"}, "error: Unknown option '-w/srv'"},
      {{"--cpus", "2"}, "error: Unknown option '--cpus'"},
      {{"--env"}, "error: Missing value for '--env <env>'"},
  });
  // Parsing checks that cpus is a number but not that it makes sense, so 0 and -2 pass; the -2 is
  // taken as the value although it starts with a dash. 9223372036854775808 is one more than a
  // signed 64-bit integer holds and is refused. Memory stays text, so "1.5g" comes back
  // unconverted.
  expectOutcomes<Flags::Resource>({
      {{}, ""},
      {{"--cpus", "0"}, "'--cpus' '0'"},
      {{"-c", "-2"}, "'--cpus' '-2'"},
      {{"--memory", "1.5g"}, "'--memory' '1.5g'"},
      {{"-m", "512"}, "'--memory' '512'"},
      {{"--cpus", "two"}, "error: The value 'two' is invalid for '--cpus <cpus>'"},
      {{"--cpus", "9223372036854775808"},
       "error: The value '9223372036854775808' is invalid for '--cpus <cpus>'"},
  });
}

TEST(OptionGroupParsing, Management) {
  // With --platform, --arch and --os together, the three values are kept side by side; parsing
  // doesn't let one replace another. The expected text leaves out --arch on an arm64 host, because
  // arm64 is the default there and defaults aren't printed. Aliases come back in one form,
  // --remove as --rm, but an error names the spelling that was typed: a lone "-v" reports '-v
  // <volume>', not --volume.
  expectOutcomes<Flags::Management>({
      {{}, ""},
      {{"--rm"}, "'--rm'"},
      {{"--remove"}, "'--rm'"},
      {{"-d"}, "'--detach'"},
      {{"--detach"}, "'--detach'"},
      {{"--volume", "a:/a", "-v", "b:/b"}, "'--volume' 'a:/a' '--volume' 'b:/b'"},
      {{"--label", "a=1", "-l", "b=2"}, "'--label' 'a=1' '--label' 'b=2'"},
      {{"-p", "8080:80", "--publish", "53:53/udp"}, "'--publish' '8080:80' '--publish' '53:53/udp'"},
      {{"--init"}, "'--init'"},
      {{"--init-image", "vminit:1"}, "'--init-image' 'vminit:1'"},
      {{"--read-only"}, "'--read-only'"},
      {{"--read-only-path", "/proc/sys"}, "'--read-only-path' '/proc/sys'"},
      {{"--masked-path", "NONE"}, "'--masked-path' 'NONE'"},
      {{"--platform", "linux/amd64", "--arch", "arm64", "--os", "windows"},
       (ContainerAPIClient::Arch::hostArchitecture() == ContainerAPIClient::Arch::arm64
            ? std::string()
            : std::string("'--arch' 'arm64' ")) +
           "'--os' 'windows' '--platform' 'linux/amd64'"},
      {{"--kernel", "/opt/k"}, "'--kernel' '/opt/k'"},
      {{"--no-dns"}, "'--no-dns'"},
      {{"--dns", "192.0.2.1", "--dns", "192.0.2.2", "--dns", "192.0.2.3"},
       "'--dns' '192.0.2.1' '--dns' '192.0.2.2' '--dns' '192.0.2.3'"},
      {{"--cidfile", "/tmp/cid", "--name", "web", "--entrypoint", "sh", "--cap-add", "net_raw", "--cap-drop",
        "ALL"},
       "'--cap-add' 'net_raw' '--cap-drop' 'ALL' '--cidfile' '/tmp/cid' '--entrypoint' 'sh' '--name' 'web'"},
      {{"--tmpfs", "/run", "--shm-size", "64M", "--runtime", "r", "--ssh", "--rosetta", "--virtualization"},
       "'--rosetta' '--runtime' 'r' '--ssh' '--shm-size' '64M' '--tmpfs' '/run' '--virtualization'"},
      {{"--mount", "type=tmpfs,target=/t", "--network", "n,mtu=1500", "--publish-socket", "/h.sock:/c.sock",
        "--kernel-arg", "quiet"},
       "'--kernel-arg' 'quiet' '--mount' 'type=tmpfs,target=/t' '--network' 'n,mtu=1500' '--publish-socket' "
       "'/h.sock:/c.sock'"},
      {{"-p8080:80"}, "error: Unknown option '-p8080:80'"},
      {{"-v"}, "error: Missing value for '-v <volume>'"},
      {{"--detach=yes"}, "error: The flag '--detach' takes no value"},
  });
}

TEST(OptionGroupParsing, NoDNSExcludesEveryDNSSettingWhateverTheOrder) {
  const std::string message =
      "error: `--no-dns` cannot be used with DNS configuration flags (`--dns`, `--dns-domain`, "
      "`--dns-option`, "
      "`--dns-search`)";
  // The conflict is found with --no-dns before or after the DNS option, so it can't depend on what
  // was read so far. The last row shows that DNS settings may be combined with each other.
  expectOutcomes<Flags::Management>({
      {{"--no-dns", "--dns", "192.0.2.1"}, message},
      {{"--dns", "192.0.2.1", "--no-dns"}, message},
      {{"--no-dns", "--dns-domain", "example"}, message},
      {{"--dns-option", "ndots:2", "--no-dns"}, message},
      {{"--no-dns", "--dns-search", "example"}, message},
      {{"--dns-search", "example", "--dns-domain", "example"},
       "'--dns-domain' 'example' '--dns-search' 'example'"},
  });
  // The table compares only the message, so the exception type is checked separately.
  EXPECT_THROW(ArgumentParser::parse<Flags::Management>({"--no-dns", "--dns", "192.0.2.1"}),
               ArgumentParser::ValidationError);
  // Built field by field, nothing is validated.
  Flags::Management fieldByField{.dns = {.nameservers = {"192.0.2.1"}}, .dnsDisabled = true};
  // Both settings stay in the group, a combination that parsing would refuse. Code that fills a
  // group by hand has to keep them apart itself.
  EXPECT_TRUE(fieldByField.dnsDisabled);
  EXPECT_EQ(fieldByField.dns.nameservers, std::vector<std::string>{"192.0.2.1"});
}

TEST(OptionGroupParsing, KernelPathIsMadeAbsoluteAgainstTheWorkingDirectoryAtParseTime) {
  testsupport::TemporaryDirectory directory;
  // The working directory belongs to the whole process, so it's saved here and put back before the
  // comparisons, or later tests would run inside the temporary directory.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  const Flags::Management relative = ArgumentParser::parse<Flags::Management>({"--kernel", "vmlinux"});
  // The test creates no boot directory, so the ".." has to be resolved on the text of the path,
  // not by looking at the disk.
  const Flags::Management dotted = ArgumentParser::parse<Flags::Management>({"-k", "./boot/../vmlinux"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(relative.kernel, (directory.path() / "vmlinux").string());
  EXPECT_EQ(dotted.kernel, (directory.path() / "vmlinux").string());
  // An absolute path is independent of the working directory, so this can run after it was
  // restored.
  EXPECT_EQ(ArgumentParser::parse<Flags::Management>({"--kernel", "/opt/k"}).kernel, "/opt/k");
  // Set field by field, the value is kept as it is.
  EXPECT_EQ(Flags::Management{.kernel = "vmlinux"}.kernel, "vmlinux");
}

TEST(OptionGroupParsing, SmallGroups) {
  expectOutcomes<Flags::DNS>({
      {{}, ""},
      {{"--dns", "a", "--dns", "b", "--dns", "c"}, "'--dns' 'a' '--dns' 'b' '--dns' 'c'"},
      {{"--dns-option", "ndots:2", "--dns-domain", "d"}, "'--dns-domain' 'd' '--dns-option' 'ndots:2'"},
  });
  // The scheme is taken as plain text: "ftp" passes, although the help names only http and https.
  expectOutcomes<Flags::Registry>({
      {{}, ""},
      {{"--scheme", "ftp"}, "'--scheme' 'ftp'"},
      {{"--scheme"}, "error: Missing value for '--scheme <scheme>'"},
  });
  // The short form -d belongs to --detach in the management group, so the logging group doesn't
  // know it.
  expectOutcomes<Flags::Logging>(
      {{{}, ""}, {{"--debug"}, "'--debug'"}, {{"-d"}, "error: Unknown option '-d'"}});
  // Zero passes as a number and is printed, because it differs from the default of 3.
  expectOutcomes<Flags::ImageFetch>({
      {{}, ""},
      {{"--max-concurrent-downloads", "0"}, "'--max-concurrent-downloads' '0'"},
      {{"--max-concurrent-downloads", "many"},
       "error: The value 'many' is invalid for '--max-concurrent-downloads <max-concurrent-downloads>'"},
  });
  // Giving "auto" prints nothing, since it equals the default. Names must match exactly, so
  // "Plain" is refused.
  expectOutcomes<Flags::Progress>({
      {{}, ""},
      {{"--progress", "plain"}, "'--progress' 'plain'"},
      {{"--progress", "color"}, "'--progress' 'color'"},
      {{"--progress", "auto"}, ""},
      {{"--progress", "Plain"}, "error: The value 'Plain' is invalid for '--progress <type>'"},
      {{"--progress", "tty"}, "error: The value 'tty' is invalid for '--progress <type>'"},
  });
}

TEST(OptionGroupParsing, EmptyListsGiveTheDefaults) {
  // These compare whole groups with default-built ones, which would still hold if a default
  // changed. The checks on single fields below therefore pin the values themselves.
  EXPECT_EQ(ArgumentParser::parse<Flags::Process>({}), Flags::Process{});
  EXPECT_EQ(ArgumentParser::parse<Flags::Resource>({}), Flags::Resource{});
  EXPECT_EQ(ArgumentParser::parse<Flags::Management>({}), Flags::Management{});
  EXPECT_EQ(ArgumentParser::parse<Flags::DNS>({}), Flags::DNS{});
  const auto management = ArgumentParser::parse<Flags::Management>({});
  EXPECT_EQ(management.arch, ContainerAPIClient::Arch::hostArchitecture().rawValue());
  EXPECT_EQ(management.os, "linux");
  EXPECT_EQ(management.cidfile, "");
  EXPECT_EQ(ArgumentParser::parse<Flags::Registry>({}).scheme, "https");
  EXPECT_FALSE(ArgumentParser::parse<Flags::Logging>({}).debug);
  EXPECT_EQ(ArgumentParser::parse<Flags::ImageFetch>({}).maxConcurrentDownloads, 3);
  EXPECT_EQ(ArgumentParser::parse<Flags::Progress>({}).progress, Flags::Progress::ProgressType::auto_);
}

TEST(OptionGroupParsing, ParsingAndFieldByFieldGiveTheSameGroup) {
  const Flags::Process parsed =
      ArgumentParser::parse<Flags::Process>({"--env", "A=1", "--env-file", "f", "--gid", "7", "-i", "--cwd",
                                             "/w", "--uid", "1", "--ulimit", "core=0"});
  // Designated initializers must follow the order in which the fields are declared, so reordering
  // the fields of a group breaks this code at compile time. Fields left out, such as user, keep
  // their defaults and must be equal as well.
  const Flags::Process built{.env = {"A=1"},
                             .envFile = {"f"},
                             .gid = 7,
                             .interactive = true,
                             .uid = 1,
                             .cwd = "/w",
                             .ulimits = {"core=0"}};
  EXPECT_EQ(parsed, built);

  // The kernel path has to be absolute here: a relative one would be completed by parsing but kept
  // as it is in the group built by hand, and the two would differ. The arch is given on both
  // sides, so the result doesn't depend on the host.
  const Flags::Management parsedManagement = ArgumentParser::parse<Flags::Management>(
      {"--arch", "amd64", "-d", "--dns", "192.0.2.1", "--name", "n", "--rm", "-v", "x:/x", "--kernel", "/k"});
  const Flags::Management builtManagement{.arch = "amd64",
                                          .detach = true,
                                          .dns = {.nameservers = {"192.0.2.1"}},
                                          .kernel = "/k",
                                          .name = "n",
                                          .remove = true,
                                          .volumes = {"x:/x"}};
  EXPECT_EQ(parsedManagement, builtManagement);
}

}  // namespace
