/*
 * Checks HostDNSResolver, which keeps one small resolver file per domain in a directory, named
 * "vantrel." and the domain. Creating a domain writes the file, deleting it removes the file and
 * returns the localhost address written there, and listing reads the domains back out of the
 * files' contents. These tests work in a temporary directory and compare exact file texts and
 * error messages. The last test covers the static settings, which are controlled through
 * environment variables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../ClientTestSupport.h"
#include "ContainerPlugin/Roots.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/DNSDomains/HostDNSResolver.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using ContainerAPIClient::HostDNSResolver;
using DNSServer::DNSName;
using VantrelExtras::IPAddress;

// Keeps the order of the names, so a comparison with a literal list also checks the sorting.
std::vector<std::string> texts(const std::vector<DNSName>& names) {
  std::vector<std::string> result;
  for (const auto& name : names) result.push_back(name.pqdn());
  return result;
}

// GoogleTest builds a new fixture for each test, so domains made in one test are not seen by
// another.
class HostDNSResolverTest : public ::testing::Test {
 protected:
  // Must stay the first member: the directory is derived from it and the resolver from the
  // directory, in order of declaration.
  testsupport::TemporaryDirectory scratch;
  // Missing at first, with a missing parent: the first domain creates both.
  fs::path directory = scratch / "state" / "resolver";
  HostDNSResolver resolver{directory};
};

// The domain is written in lower case and without its final dot, both in the file name and inside.
// A localhost address changes two things: the port is 1053 instead of 2053, and an options line
// without a newline ends the file.
TEST_F(HostDNSResolverTest, FilesHoldTheResolverLinesOfTheDomain) {
  const struct {
    std::string domain;
    std::optional<std::string> localhost;
    std::string file;
    std::string content;
  } cases[] = {
      {"Web.Test", std::nullopt, "vantrel.web.test",
       "domain web.test\nsearch web.test\nnameserver 127.0.0.1\nport 2053\n"},
      {"api.test.", "10.0.0.5", "vantrel.api.test",
       "domain api.test\nsearch api.test\nnameserver 127.0.0.1\nport 1053\noptions localhost:10.0.0.5"},
      {"six.test", "fd00::5", "vantrel.six.test",
       "domain six.test\nsearch six.test\nnameserver 127.0.0.1\nport 1053\noptions localhost:fd00::5"},
  };
  for (const auto& c : cases) {
    std::optional<IPAddress> address;
    if (c.localhost) address = IPAddress(*c.localhost);
    resolver.createDomain(DNSName(c.domain), address);
    EXPECT_EQ(testsupport::readFile(directory / c.file), c.content) << c.domain;
  }
  // Creating a domain leaves the files of the earlier ones in place.
  EXPECT_EQ(testsupport::namesIn(directory),
            (std::vector<std::string>{"vantrel.api.test", "vantrel.six.test", "vantrel.web.test"}));
}

TEST_F(HostDNSResolverTest, DeletingGivesBackTheLocalhostAddressOfEitherFamily) {
  resolver.createDomain(DNSName("plain.test"), std::nullopt);
  resolver.createDomain(DNSName("four.test"), IPAddress("10.0.0.5"));
  resolver.createDomain(DNSName("six.test"), IPAddress("fd00::5"));

  EXPECT_EQ(resolver.deleteDomain(DNSName("plain.test")), std::nullopt);
  EXPECT_EQ(resolver.deleteDomain(DNSName("four.test")), IPAddress("10.0.0.5"));
  // A domain made with an IPv6 address keeps it, so its redirect goes with it.
  EXPECT_EQ(resolver.deleteDomain(DNSName("six.test")), IPAddress("fd00::5"));
  EXPECT_TRUE(testsupport::namesIn(directory).empty());

  // An options line naming no address gives none and does not stop the deletion.
  testsupport::writeFile(directory / "vantrel.odd.test", "domain odd.test\noptions localhost:999.1.1.1\n");
  // 999 does not fit into an IPv4 octet, so no address can be read. The result is the same as for
  // a domain made without one, so the removal of the file is checked separately.
  EXPECT_EQ(resolver.deleteDomain(DNSName("odd.test")), std::nullopt);
  EXPECT_FALSE(fs::exists(directory / "vantrel.odd.test"));
}

// Each case must throw the given code and message, and the domain that already exists must keep
// its file unchanged.
TEST_F(HostDNSResolverTest, Refusals) {
  resolver.createDomain(DNSName("web.test"), std::nullopt);
  const auto before = testsupport::readFile(directory / "vantrel.web.test");
  // A plain file stands where one of the cases expects its resolver directory.
  testsupport::writeFile(scratch / "a-file", "");

  const struct {
    std::string name;
    std::function<void()> call;
    VantrelError::Code code;
    std::string message;
  } cases[] = {
      {"existing domain", [&] { resolver.createDomain(DNSName("WEB.test"), IPAddress("10.0.0.9")); },
       VantrelError::Code::exists, "domain web.test already exists"},
      {"missing domain", [&] { resolver.deleteDomain(DNSName("gone.test")); }, VantrelError::Code::notFound,
       "domain gone.test at " + (directory / "vantrel.gone.test").string() + " not found"},
      {"directory is a file",
       [&] { HostDNSResolver(scratch / "a-file").createDomain(DNSName("web.test"), std::nullopt); },
       VantrelError::Code::invalidState,
       "expected " + (scratch / "a-file").string() + " to be a directory, but found a file"},
      // Names made from labels are not checked for characters.
      {"file name with a slash",
       [&] { resolver.createDomain(DNSName(std::vector<std::string>{"a/b"}), std::nullopt); },
       VantrelError::Code::invalidState, "invalid resolver filename vantrel.a/b"},
      {"deleting with a slash",
       [&] {
         // The labels are joined with dots behind the prefix: "vantrel." then "..", "." and "x/y"
         // give "vantrel....x/y". The slash is refused since it would lead to a path outside the
         // directory's own entries.
         resolver.deleteDomain(DNSName(std::vector<std::string>{"..", "x/y"}));
       },
       VantrelError::Code::invalidState, "invalid resolver filename vantrel....x/y"},
  };
  for (const auto& c : cases) {
    const auto error = clienttests::thrownBy(c.call);
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
  // The refused create for "WEB.test" asked for a localhost address, so overwriting would have
  // changed the port and added an options line.
  EXPECT_EQ(testsupport::readFile(directory / "vantrel.web.test"), before);
}

TEST_F(HostDNSResolverTest, ListingReadsTheDomainLineOfPrefixedFilesInTextOrder) {
  // No domain has been created in this test, so the directory does not exist yet.
  fs::create_directories(directory);
  // The part of the file name after the prefix does not matter. The domain line may have extra
  // blanks, tabs or a carriage return, but must consist of exactly two pieces. An invalid name
  // there drops the file, even if a valid line follows.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"vantrel.zeta.test", "domain zeta.test\nport 2053\n"},
      {"vantrel.a", "search x\ndomain b.c\ndomain later.test\n"},  // the content decides
      {"vantrel.blanks", "  \tdomain \t  Mixed.Test  \r\nport 1053"},
      {"vantrel.three-pieces", "domain one.test two.test\n"},
      {"vantrel.invalid", "domain -bad-.test\ndomain fine.test\n"},  // the first two-piece line decides
      {"vantrel.empty", ""},
      {"other.test", "domain other.test\n"},
      {"vantrel.alpha.test", "domain alpha.test\n"},
  };
  for (const auto& [name, content] : files) testsupport::writeFile(directory / name, content);
  // A directory with the right prefix must be passed over and not read as a file.
  fs::create_directory(directory / "vantrel.directory");

  // The order follows the domains and not the file names: "vantrel.a" sorts before
  // "vantrel.alpha.test", yet its domain b.c comes after alpha.test.
  EXPECT_EQ(texts(resolver.listDomains()),
            (std::vector<std::string>{"alpha.test", "b.c", "mixed.test", "zeta.test"}));
  // A missing directory means that there are no domains, and is no error.
  EXPECT_TRUE(HostDNSResolver(scratch / "missing").listDomains().empty());
}

// The scoped variables last until the end of their block, so the cases do not affect one another.
TEST(HostDNSResolverSettings, DirectoryAndReloadCommand) {
  testsupport::TemporaryDirectory scratch;
  {
    // nullopt removes the variable, so the default is tested even if the environment running the
    // tests sets it.
    testsupport::ScopedEnvironmentVariable directory("NARVO_RESOLVER_DIR", std::nullopt);
    EXPECT_EQ(HostDNSResolver::defaultConfigPath(), ContainerPlugin::ApplicationRoot::path() / "resolver");
  }
  testsupport::ScopedEnvironmentVariable directory("NARVO_RESOLVER_DIR", (scratch / "resolver").string());
  EXPECT_EQ(HostDNSResolver::defaultConfigPath(), scratch / "resolver");

  {
    // Without a command there is nothing to run, and that counts as success.
    testsupport::ScopedEnvironmentVariable none("NARVO_RESOLVER_RELOAD_COMMAND", std::nullopt);
    EXPECT_NO_THROW(HostDNSResolver::reinitialize());
  }
  {
    const auto marker = scratch / "reloaded";
    // The double space must count as one separator; an empty argument would make touch fail.
    testsupport::ScopedEnvironmentVariable touch("NARVO_RESOLVER_RELOAD_COMMAND",
                                                 "touch  " + marker.string());
    HostDNSResolver::reinitialize();
    EXPECT_TRUE(fs::exists(marker));
  }
  {
    const auto script = scratch / "fail.sh";
    testsupport::writeFile(script, "#!/bin/sh\nexit 3\n");
    // The script is started as a program, so it needs the execute permission.
    fs::permissions(script, fs::perms(0755));
    testsupport::ScopedEnvironmentVariable failing("NARVO_RESOLVER_RELOAD_COMMAND", script.string());
    const auto error = clienttests::thrownBy([] { HostDNSResolver::reinitialize(); });
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    EXPECT_EQ(error.message, "resolver reload failed with status 3");
  }
  {
    // A program that cannot be started gives a std::system_error, while one that runs and fails
    // gives a VantrelError with its exit status.
    testsupport::ScopedEnvironmentVariable missing("NARVO_RESOLVER_RELOAD_COMMAND",
                                                   (scratch / "no-such-program").string());
    EXPECT_THROW(HostDNSResolver::reinitialize(), std::system_error);
  }
}

}  // namespace
