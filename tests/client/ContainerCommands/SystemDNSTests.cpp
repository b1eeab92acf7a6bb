// `system dns create`, `delete` and `list` through the real `container`
// program, over resolver and packet-filter files in a test directory. The
// reload tools are scripts that log each call before doing their work, so
// the order of the steps shows; the packet filter's rules are loaded by the
// real nft into a network namespace of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CommandText.h"
#include "PrivateFolders.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::ScopedEnvironmentVariable;

namespace {

using testsupport::contains;

// Gives the script mode 0700, replacing any earlier bits, since a tool named by its path must be
// executable. Writing to the same path again swaps a tool's behaviour in the middle of a test.
void writeScript(const fs::path& path, const std::string& body) {
  testsupport::writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Each test gets its own directory, and the program under test finds it through environment
// variables that its child process inherits. Members are built in declaration order, so the paths
// exist before the variables that name them, and both exist before the constructor writes the
// scripts. Keep directory_ above the paths and the paths above the variables.
class SystemDNS : public ::testing::Test {
 protected:
  SystemDNS() {
    // Both tools append to one file, which is what makes their relative order visible. The path
    // stands unquoted in the script, so it must hold no blanks.
    writeScript(resolverReload_, "echo resolver >> " + calls_.string() + "\n");
    // Logs first, then becomes the nft found on PATH, so the caller gets the real tool's output
    // and exit status, and a call that nft refuses is still recorded.
    writeScript(nft_, "echo \"nft $*\" >> " + calls_.string() + "\nexec nft \"$@\"\n");
  }

  // Takes the arguments by value because it puts the program in front of them. They are passed as
  // a list, so "a b.test" arrives as one argument.
  static CommandResult container(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
    return testsupport::runCommand(arguments);
  }

  // The reload tools' calls so far, one word each: "resolver", "check" (nft
  // -c) or "load" (nft -f).
  std::vector<std::string> calls() const {
    std::vector<std::string> words;
    std::error_code error;
    // No file means that no tool has logged a call yet, which is an empty list and not an error.
    if (!fs::exists(calls_, error)) return words;
    const auto text = testsupport::readFile(calls_);
    std::size_t start = 0;
    // Relies on echo ending each line with a line break: without one, find would give npos, and
    // npos + 1 wraps to 0 and starts the text again.
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const auto line = text.substr(start, end - start);
      // Whatever is neither "resolver" nor begins with "nft -c" counts as a load, so "nft -f
      // rules" gives "load" without -f being looked at.
      words.push_back(line == "resolver" ? line : line.starts_with("nft -c") ? "check" : "load");
      start = end + 1;
    }
    return words;
  }

  // Expects the name in its stored form, in lower case and without a trailing dot: "test.local"
  // gives the file "vantrel.test.local".
  fs::path resolverFile(const std::string& domain) const { return resolver_ / ("vantrel." + domain); }
  fs::path anchorFile() const { return anchors_ / "com.veduv.container"; }

  // The replacement logs nothing, so calls() does not show reloads that failed this way.
  void failingResolverReload() { writeScript(resolverReload_, "exit 3\n"); }

  const commandtest::PrivateFolders folders_;
  testsupport::TemporaryDirectory directory_;
  const fs::path resolver_ = directory_ / "resolver";
  const fs::path pfConf_ = directory_ / "pf.conf";
  const fs::path anchors_ = directory_ / "pf.anchors";
  const fs::path calls_ = directory_ / "calls";
  const fs::path resolverReload_ = directory_ / "reload-resolver";
  const fs::path nft_ = directory_ / "nft";
  // From here on the members change the environment of the test process itself. They are destroyed
  // in reverse order, before the directory they point into.
  ScopedEnvironmentVariable resolverVariable_{"NARVO_RESOLVER_DIR", resolver_.string()};
  ScopedEnvironmentVariable reloadVariable_{"NARVO_RESOLVER_RELOAD_COMMAND", resolverReload_.string()};
  ScopedEnvironmentVariable pfConfVariable_{"NARVO_PF_CONF", pfConf_.string()};
  ScopedEnvironmentVariable anchorsVariable_{"NARVO_PF_ANCHORS", anchors_.string()};
  ScopedEnvironmentVariable nftVariable_{"NARVO_NFT", nft_.string()};
};

TEST_F(SystemDNS, CreateWithoutLocalhostWritesTheResolverFileOnly) {
  // Mixed case on purpose: the printed name, the file name and the file's text must all come out
  // in lower case.
  const auto created = container({"system", "dns", "create", "Test.Local"});
  ASSERT_EQ(created.exitStatus, 0) << created.standardError;
  EXPECT_EQ(created.standardOutput, "test.local\n");
  // Without --localhost the file names port 2053 and has no options line; the redirected domain in
  // the next test gets port 1053 and one.
  EXPECT_EQ(testsupport::readFile(resolverFile("test.local")),
            "domain test.local\nsearch test.local\nnameserver 127.0.0.1\nport 2053\n");
  EXPECT_FALSE(fs::exists(anchorFile()));
  EXPECT_FALSE(fs::exists(pfConf_));
  EXPECT_EQ(calls(), std::vector<std::string>{"resolver"});

  // A second create leaves the first file as it was.
  const auto again = container({"system", "dns", "create", "test.local"});
  // Typed in lower case this time, yet it meets the file made for "Test.Local", because names are
  // compared after folding.
  EXPECT_NE(again.exitStatus, 0);
  EXPECT_TRUE(contains(again.standardError, "domain test.local already exists")) << again.standardError;
  EXPECT_EQ(again.standardOutput, "");
  EXPECT_EQ(testsupport::readFile(resolverFile("test.local")),
            "domain test.local\nsearch test.local\nnameserver 127.0.0.1\nport 2053\n");
  // Still the single entry of the first create: a refused create does not reload the resolver.
  EXPECT_EQ(calls(), std::vector<std::string>{"resolver"});

  // One trailing dot is dropped; "_" inside a label is a name character.
  for (const std::string name : {"test.", "a_b.test"}) {
    const auto accepted = container({"system", "dns", "create", name});
    EXPECT_EQ(accepted.exitStatus, 0) << name << ": " << accepted.standardError;
  }
  EXPECT_TRUE(fs::exists(resolverFile("test")));
  EXPECT_TRUE(fs::exists(resolverFile("a_b.test")));
}

TEST_F(SystemDNS, LocalhostDomainsRedirectThroughTheLoadedRules) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("nft");
  // The program and nft inherit the namespace, so the rules they load stay out of the host's own
  // tables. A failed ASSERT inside the lambda leaves only the lambda.
  testsupport::inEmptyNetworkNamespace([&] {
    const auto created = container({"system", "dns", "create", "--localhost", "203.0.113.7", "dev.test"});
    ASSERT_EQ(created.exitStatus, 0) << created.standardError;
    EXPECT_EQ(created.standardOutput, "dev.test\n");
    EXPECT_EQ(testsupport::readFile(resolverFile("dev.test")),
              "domain dev.test\nsearch dev.test\nnameserver 127.0.0.1\nport 1053\n"
              "options localhost:203.0.113.7");
    EXPECT_EQ(testsupport::readFile(anchorFile()),
              "rdr inet from any to 203.0.113.7 -> 127.0.0.1 # dev.test\n");
    EXPECT_TRUE(contains(testsupport::readFile(pfConf_), "com.veduv.container"));
    // The rules are checked before they are loaded, and the resolver is restarted last, once the
    // redirect is in place.
    EXPECT_EQ(calls(), (std::vector<std::string>{"check", "load", "resolver"}));
    const auto table = testsupport::runCommand({"nft", "list", "table", "inet", "narvo"});
    ASSERT_EQ(table.exitStatus, 0) << table.standardError;
    EXPECT_TRUE(contains(table.standardOutput, "203.0.113.7")) << table.standardOutput;

    // Delete restarts the resolver before it touches the packet filter.
    const auto deleted = container({"system", "dns", "rm", "dev.test"});
    ASSERT_EQ(deleted.exitStatus, 0) << deleted.standardError;
    EXPECT_EQ(deleted.standardOutput, "dev.test\n");
    EXPECT_FALSE(fs::exists(resolverFile("dev.test")));
    EXPECT_FALSE(fs::exists(anchorFile()));
    EXPECT_FALSE(contains(testsupport::readFile(pfConf_), "com.veduv.container"));
    // The log adds up over the test: the first three entries are from create, the last three from
    // delete.
    EXPECT_EQ(calls(), (std::vector<std::string>{"check", "load", "resolver", "resolver", "check", "load"}));
    // The exit status is left unchecked, since only the absence of the address matters, whether
    // the table is empty or gone.
    const auto emptied = testsupport::runCommand({"nft", "list", "table", "inet", "narvo"});
    EXPECT_FALSE(contains(emptied.standardOutput, "203.0.113.7")) << emptied.standardOutput;
  });
}

TEST_F(SystemDNS, RefusedInputChangesNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Messages are matched as substrings. The label of 64 letters is one over the DNS limit of 63,
  // and its expected text stops before ".test"; the text for the empty name ends at the blank
  // after the colon.
  const Case cases[] = {
      {{"create", "--localhost", "::1", "dev.test"}, "invalid IPv4 address: ::1"},
      // The address is looked at first.
      {{"create", "--localhost", "localhost", "a..test"}, "invalid IPv4 address: localhost"},
      {{"create", "_a.test"}, "invalid domain name: _a.test"},
      {{"create", "a-.test"}, "invalid domain name: a-.test"},
      {{"create", "a..test"}, "invalid domain name: a..test"},
      {{"create", "a b.test"}, "invalid domain name: a b.test"},
      {{"create", std::string(64, 'a') + ".test"}, "invalid domain name: " + std::string(64, 'a')},
      // Neither names a domain: a resolver file "vantrel." would catch nothing.
      {{"create", ""}, "invalid domain name: "},
      {{"create", "."}, "invalid domain name: ."},
      {{"delete", "a..test"}, "invalid domain name: a..test"},
      {{"delete", "absent.test"}, "cannot delete domain (try sudo?)"},
  };
  for (const auto& [arguments, message] : cases) {
    std::vector<std::string> command{"system", "dns"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = container(command);
    // The second word labels a failure; it is the domain, or "--localhost" in the first two cases.
    EXPECT_NE(result.exitStatus, 0) << arguments[1];
    EXPECT_TRUE(contains(result.standardError, message)) << message << " in " << result.standardError;
    EXPECT_EQ(result.standardOutput, "") << arguments[1];
  }
  // Input is refused before any directory is made, and deleting an absent domain does not make one
  // either.
  EXPECT_FALSE(fs::exists(resolver_));
  EXPECT_TRUE(calls().empty());
}

TEST_F(SystemDNS, HostConfigurationThatCannotBeChangedIsReported) {
  // The resolver directory is a file.
  testsupport::writeFile(resolver_, "");
  const auto onFile = container({"system", "dns", "create", "dev.test"});
  EXPECT_NE(onFile.exitStatus, 0);
  EXPECT_TRUE(contains(onFile.standardError,
                       "expected " + resolver_.string() + " to be a directory, but found a file"))
      << onFile.standardError;

  // The resolver directory cannot be made.
  {
    // A path below a regular file cannot be created even by root, whereas removed permission bits
    // would not stop root. The block limits the override to this one command.
    ScopedEnvironmentVariable under("NARVO_RESOLVER_DIR", (resolver_ / "inner").string());
    const auto refused = container({"system", "dns", "create", "dev.test"});
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_TRUE(contains(refused.standardError, "cannot create domain (try sudo?)")) << refused.standardError;
  }
  // The file has to go, or the next create would fail on the resolver directory and never reach
  // the redirect rule.
  fs::remove(resolver_);

  // The redirect rule cannot be written: the resolver file is taken back.
  testsupport::writeFile(anchors_, "");
  const auto noRule = container({"system", "dns", "create", "--localhost", "203.0.113.7", "dev.test"});
  EXPECT_NE(noRule.exitStatus, 0);
  EXPECT_EQ(noRule.standardOutput, "");
  EXPECT_FALSE(fs::exists(resolverFile("dev.test")));
  // A rule that cannot be written stops the command ahead of both tools, so there is neither a
  // check nor a restart.
  EXPECT_TRUE(calls().empty());
}

TEST_F(SystemDNS, FailedReloadsComeAfterTheirChanges) {
  const std::string restartFailed =
      "mDNSResponder restart failed, run `sudo killall -HUP mDNSResponder` to deactivate domain";
  failingResolverReload();
  // This create also makes the resolver directory, which the hand-written file for other.test
  // below needs.
  const auto created = container({"system", "dns", "create", "dev.test"});
  EXPECT_NE(created.exitStatus, 0);
  EXPECT_EQ(created.standardOutput, "dev.test\n");
  EXPECT_TRUE(contains(created.standardError, restartFailed)) << created.standardError;
  // The failed restart does not undo the change: the file stays and the name was printed, but the
  // exit status reports the failure.
  EXPECT_TRUE(fs::exists(resolverFile("dev.test")));

  // Delete prints nothing when the restart fails, and leaves the packet
  // filter alone.
  testsupport::writeFile(resolverFile("other.test"),
                         "domain other.test\nport 1053\noptions localhost:203.0.113.9");
  // Has the form that create writes, so delete would have something to remove if it got as far as
  // the packet filter.
  const auto rule = "rdr inet from any to 203.0.113.9 -> 127.0.0.1 # other.test\n";
  fs::create_directories(anchors_);
  testsupport::writeFile(anchorFile(), rule);
  const auto deleted = container({"system", "dns", "delete", "other.test"});
  EXPECT_NE(deleted.exitStatus, 0);
  EXPECT_EQ(deleted.standardOutput, "");
  EXPECT_TRUE(contains(deleted.standardError, restartFailed)) << deleted.standardError;
  EXPECT_FALSE(fs::exists(resolverFile("other.test")));
  EXPECT_EQ(testsupport::readFile(anchorFile()), rule);

  // A packet filter that refuses the rules: its own error, after the domain
  // is printed and before the resolver is restarted.
  writeScript(nft_, "echo \"nft $*\" >> " + calls_.string() + "\nexit 1\n");
  // Logs again instead of failing, so that a missing "resolver" entry below proves the restart was
  // not tried.
  writeScript(resolverReload_, "echo resolver >> " + calls_.string() + "\n");
  const auto refused = container({"system", "dns", "create", "--localhost", "203.0.113.7", "pf.test"});
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_EQ(refused.standardOutput, "pf.test\n");
  EXPECT_TRUE(
      contains(refused.standardError, "internalError: \"invalid pf config \"" + pfConf_.string() + "\""))
      << refused.standardError;
  // One failed check stops both the load and the restart. The single entry also shows that the
  // delete above did not call nft, whose script was still the logging one then.
  EXPECT_EQ(calls(), std::vector<std::string>{"check"});
  // Unlike a rule that cannot be written, a rule that nft refuses leaves the resolver file in
  // place.
  EXPECT_TRUE(fs::exists(resolverFile("pf.test")));
}

TEST_F(SystemDNS, ListShowsValidDomainsInOrder) {
  // The resolver directory does not exist yet, and that counts as an empty list, not as a failure.
  const auto none = container({"system", "dns", "list"});
  ASSERT_EQ(none.exitStatus, 0) << none.standardError;
  EXPECT_EQ(none.standardOutput, "DOMAIN\n");
  EXPECT_EQ(container({"system", "dns", "ls", "-q"}).standardOutput, "");
  EXPECT_EQ(container({"system", "dns", "list", "--format", "json"}).standardOutput, "[]\n");

  // Created in reverse order, so the sorted output below cannot come from the order of creation.
  for (const std::string name : {"b.test", "a.test"})
    ASSERT_EQ(container({"system", "dns", "create", name}).exitStatus, 0);
  // Files that declare no valid domain, and one without the prefix.
  testsupport::writeFile(resolver_ / "vantrel.bad", "domain -bad-\n");
  testsupport::writeFile(resolver_ / "vantrel.none", "nameserver 127.0.0.1\n");
  testsupport::writeFile(resolver_ / "other.test", "domain other.test\n");

  EXPECT_EQ(container({"system", "dns", "list"}).standardOutput, "DOMAIN\na.test\nb.test\n");
  EXPECT_EQ(container({"system", "dns", "ls", "--quiet"}).standardOutput, "a.test\nb.test\n");
  EXPECT_EQ(container({"system", "dns", "list", "--format", "json"}).standardOutput,
            "[\"a.test\",\"b.test\"]\n");
  // A TOML document is a table at its top level, so the list needs a key, "items", which the JSON
  // form does without.
  const auto toml = container({"system", "dns", "list", "--format", "toml"});
  EXPECT_EQ(toml.standardOutput, "items = [ 'a.test', 'b.test' ]\n");
}

TEST_F(SystemDNS, GroupAloneShowsItsHelp) {
  // A group without a subcommand is a request for help: it exits with 0 and writes to standard
  // output.
  const auto help = container({"system", "dns"});
  EXPECT_EQ(help.exitStatus, 0) << help.standardError;
  for (const char* piece : {"Manage local DNS domains", "create", "delete", "list", "--debug"})
    EXPECT_TRUE(contains(help.standardOutput, piece)) << piece << " in " << help.standardOutput;
}

}  // namespace
