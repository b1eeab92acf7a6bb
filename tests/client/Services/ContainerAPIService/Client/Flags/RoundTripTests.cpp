// Whole command lines of the kind the application builds, split by group:
// parsed, printed back in canonical form and parsed again to the same group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "GroupArguments.h"

namespace {

namespace Flags = ContainerAPIClient::Flags;
using flagstests::arguments;
using flagstests::quoted;

// Group appears in no parameter, so a caller has to name it in angle brackets. The words become a
// Group, arguments prints that Group as a word list, and the list is parsed once more. The two
// comparisons catch different mistakes: the text check pins spelling and order, while the value
// check shows that printing dropped nothing the group's equality can see.
template <class Group>
void expectRoundTrip(const std::vector<std::string>& words, const std::vector<std::string>& canonical) {
  // The words hold options and their values alone, with no program or subcommand name in front.
  const Group first = ArgumentParser::parse<Group>(words);
  const std::vector<std::string> printed = arguments(first);
  // EXPECT rather than ASSERT lets the value check below still run when the text differs. The
  // original words are streamed into the message because one helper serves many command lines, and
  // a failure would otherwise not show which one it was.
  EXPECT_EQ(quoted(printed), quoted(canonical)) << quoted(words);
  // The second parse takes what was really printed, not the expected list, so it still tests the
  // printer's own output when the check above has failed.
  EXPECT_EQ(ArgumentParser::parse<Group>(printed), first) << quoted(words);
}

// Repeated options must keep the order in which they were given, even when other options stand
// between them. Here nofile and core=0 are separated by --env-file, yet they come out next to each
// other with nofile first.
TEST(OptionGroupRoundTrips, ProcessLists) {
  // The joined short form -it opens into --interactive and --tty, and -w comes back as --cwd. HOME
  // has no equals sign and is printed just so, with no value filled in from the environment. The
  // canonical order is the printer's own and not alphabetical: --tty comes before --user, --uid
  // and then --cwd.
  expectRoundTrip<Flags::Process>(
      {"-it", "-e", "PATH=/usr/bin", "--env", "HOME", "-w", "/app", "-u", "app:staff", "--ulimit",
       "nofile=1024:2048", "--env-file", "/run/a.env", "--ulimit", "core=0", "--uid", "1000", "--gid",
       "1000"},
      {"--env",    "PATH=/usr/bin", "--env",         "HOME",  "--env-file", "/run/a.env",
       "--gid",    "1000",          "--interactive", "--tty", "--user",     "app:staff",
       "--uid",    "1000",          "--cwd",         "/app",  "--ulimit",   "nofile=1024:2048",
       "--ulimit", "core=0"});
}

// Covers one large group in a single line, so that options with similar names meet each other.
// --read-only is a bare flag while --read-only-path takes a value, and --publish and
// --publish-socket are separate lists; a mix-up between them would move a word and break the text
// comparison.
TEST(OptionGroupRoundTrips, ManagementLists) {
  // Values have to come back exactly as typed at this stage. The relative paths in ./src:/src:ro
  // and source=. are not resolved, 1G is not turned into a byte count, and 8080:80 gains no
  // protocol although its neighbour ends in /tcp. The short forms -d, -p, -v and -l turn into
  // --detach, --publish, --volume and --label, and -l tier=web joins the same list as the earlier
  // --label.
  expectRoundTrip<Flags::Management>({"--name",
                                      "web",
                                      "-d",
                                      "--rm",
                                      "-p",
                                      "8080:80",
                                      "-p",
                                      "127.0.0.1:8443:443/tcp",
                                      "-v",
                                      "data:/var/lib/data",
                                      "--volume",
                                      "./src:/src:ro",
                                      "--mount",
                                      "type=bind,source=.,target=/app",
                                      "--tmpfs",
                                      "/run:size=64m",
                                      "--label",
                                      "com.example.project=demo",
                                      "-l",
                                      "tier=web",
                                      "--network",
                                      "frontend,mtu=9000",
                                      "--dns",
                                      "192.0.2.53",
                                      "--dns-search",
                                      "example.test",
                                      "--dns-option",
                                      "ndots:2",
                                      "--dns-domain",
                                      "example.test",
                                      "--cap-add",
                                      "NET_ADMIN",
                                      "--cap-drop",
                                      "ALL",
                                      "--masked-path",
                                      "NONE",
                                      "--read-only-path",
                                      "/data",
                                      "--read-only",
                                      "--init",
                                      "--entrypoint",
                                      "/bin/sh",
                                      "--platform",
                                      "linux/arm64",
                                      "--cidfile",
                                      "/tmp/web.cid",
                                      "--shm-size",
                                      "1G",
                                      "--publish-socket",
                                      "/tmp/h.sock:/run/c.sock",
                                      "--ssh",
                                      "--virtualization"},
                                     {"--cap-add",
                                      "NET_ADMIN",
                                      "--cap-drop",
                                      "ALL",
                                      "--cidfile",
                                      "/tmp/web.cid",
                                      "--detach",
                                      "--dns",
                                      "192.0.2.53",
                                      "--dns-domain",
                                      "example.test",
                                      "--dns-option",
                                      "ndots:2",
                                      "--dns-search",
                                      "example.test",
                                      "--entrypoint",
                                      "/bin/sh",
                                      "--init",
                                      "--label",
                                      "com.example.project=demo",
                                      "--label",
                                      "tier=web",
                                      "--masked-path",
                                      "NONE",
                                      "--mount",
                                      "type=bind,source=.,target=/app",
                                      "--name",
                                      "web",
                                      "--network",
                                      "frontend,mtu=9000",
                                      "--publish",
                                      "8080:80",
                                      "--publish",
                                      "127.0.0.1:8443:443/tcp",
                                      "--platform",
                                      "linux/arm64",
                                      "--publish-socket",
                                      "/tmp/h.sock:/run/c.sock",
                                      "--read-only",
                                      "--read-only-path",
                                      "/data",
                                      "--rm",
                                      "--ssh",
                                      "--shm-size",
                                      "1G",
                                      "--tmpfs",
                                      "/run:size=64m",
                                      "--virtualization",
                                      "--volume",
                                      "data:/var/lib/data",
                                      "--volume",
                                      "./src:/src:ro"});
}

// Small groups, where one or two options are enough to show the order and the accepted spellings.
TEST(OptionGroupRoundTrips, OtherGroups) {
  // The printed order does not follow the input: -m comes first here, but --cpus is printed before
  // --memory. The size stays 2g, in lower case and unconverted.
  expectRoundTrip<Flags::Resource>({"-m", "2g", "-c", "4"}, {"--cpus", "4", "--memory", "2g"});
  // A value joined with an equals sign is printed as a separate word, so both spellings share one
  // canonical form.
  expectRoundTrip<Flags::Registry>({"--scheme=http"}, {"--scheme", "http"});
  expectRoundTrip<Flags::Logging>({"--debug"}, {"--debug"});
  expectRoundTrip<Flags::ImageFetch>({"--max-concurrent-downloads=8"}, {"--max-concurrent-downloads", "8"});
  expectRoundTrip<Flags::Progress>({"--progress", "ansi"}, {"--progress", "ansi"});
  // The search domain stands between two servers on input. Printing gathers the servers as a, b in
  // their given order and puts s after them.
  expectRoundTrip<Flags::DNS>({"--dns", "a", "--dns-search", "s", "--dns", "b"},
                              {"--dns", "a", "--dns", "b", "--dns-search", "s"});
}

}  // namespace
