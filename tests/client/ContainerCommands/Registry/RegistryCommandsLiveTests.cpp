// The `registry` commands as a user runs them: the real `container` program
// logs in to a TLS registry on 127.0.0.1 behind htpasswd, keeps the login in
// a private keyring (read back with secret-tool), lists and removes it; the
// images service process then pulls with that login.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CommandEnvironment.h"
#include "CommandText.h"
#include "RegistryFixture.h"
#include "TestImages.h"
#include "TestSupport.h"
#include "TmuxSession.h"

namespace {

using commandtest::CommandEnvironment;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::describe;
using testsupport::shellQuoted;

constexpr const char* user = "narvo";
// Blanks at either end belong to it.
constexpr const char* password = "  correct horse battery staple ";

// The registry logins of the keyring for the host, as an outside program reads them.
std::vector<testsupport::KeyringItem> keyringItems(const std::string& host) {
  return testsupport::keyringItems({"security-domain", "com.veduv.container.registry", "server", host});
}

class RegistryCommands : public ::testing::Test {
 protected:
  static testsupport::RegistryFixture::Options registryOptions() {
    return {.tls = true, .username = user, .password = password};
  }

  void SetUp() override {
    NARVO_REQUIRE_PRIVATE_KEYRING();
    NARVO_REQUIRE_PROGRAM("secret-tool");
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(registryOptions());
    startRegistryAndPlatform();
  }

  // The registry, and the platform's services trusting it; `serviceEnvironment`
  // is added to theirs.
  void startRegistryAndPlatform(std::map<std::string, std::string> serviceEnvironment = {}) {
    registry.emplace(registryOptions());
    trust.emplace("SSL_CERT_FILE", registry->certificateFile().string());
    host = registry->hostAndPort();
    serviceEnvironment.emplace("SSL_CERT_FILE", registry->certificateFile().string());
    platform.emplace(CommandEnvironment::Options{.registryDomain = host,
                                                 .serviceEnvironment = std::move(serviceEnvironment)});
  }

  void TearDown() override {
    if (platform) platform->container({"registry", "logout", host});
  }

  CommandResult login(const std::string& stdinText, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"registry", "login", "-u", user, "--password-stdin"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(host);
    return platform->container(arguments, stdinText);
  }

  std::string privateImage() const { return host + "/private/app:1"; }
  // An image in the registry that only a login may pull.
  void seedPrivateImage() const {
    testsupport::TemporaryDirectory layout;
    imagesservicetest::writeImage(layout.path(), "v1");
    commandtest::seed(layout.path(), "v1", privateImage(), std::string(user) + ":" + password);
  }
  CommandResult pullPrivateImage() const {
    return platform->container({"image", "pull", privateImage(), "--progress", "none"});
  }

  std::optional<testsupport::RegistryFixture> registry;
  std::optional<testsupport::ScopedEnvironmentVariable> trust;
  std::string host;
  std::optional<CommandEnvironment> platform;
};

TEST_F(RegistryCommands, LoginListLogout) {
  const auto loggedIn = login(std::string(password) + "\n");
  ASSERT_EQ(loggedIn.exitStatus, 0) << describe(loggedIn);
  EXPECT_EQ(loggedIn.standardOutput, "");
  EXPECT_EQ(loggedIn.standardError, "Login succeeded\n");

  // Kept as typed: only the final line break is not part of the password.
  const auto items = keyringItems(host);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.account"), user);
  EXPECT_EQ(items[0].at("secret"), password);

  const auto listed = platform->container({"registry", "list", "--format", "json"});
  ASSERT_EQ(listed.exitStatus, 0) << describe(listed);
  const json logins = json::parse(listed.standardOutput);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].at("name"), host);
  EXPECT_EQ(logins[0].at("id"), host);
  EXPECT_EQ(logins[0].at("username"), user);
  EXPECT_TRUE(logins[0].at("creationDate").is_string());
  EXPECT_EQ(listed.standardOutput.find("password"), std::string::npos);
  EXPECT_EQ(listed.standardOutput.find("horse"), std::string::npos);

  const auto table = platform->container({"r", "ls"});
  ASSERT_EQ(table.exitStatus, 0) << describe(table);
  std::istringstream rows(table.standardOutput);
  std::string header, row;
  std::getline(rows, header);
  std::getline(rows, row);
  EXPECT_TRUE(header.starts_with("HOSTNAME")) << table.standardOutput;
  EXPECT_TRUE(row.starts_with(host + "  " + user + "  ")) << table.standardOutput;
  EXPECT_TRUE(row.ends_with("Z")) << table.standardOutput;
  EXPECT_EQ(platform->container({"registry", "list", "-q"}).standardOutput, host + "\n");

  const auto loggedOut = platform->container({"registry", "logout", host});
  ASSERT_EQ(loggedOut.exitStatus, 0) << describe(loggedOut);
  EXPECT_EQ(loggedOut.standardOutput, "");
  EXPECT_TRUE(keyringItems(host).empty());
  const auto again = platform->container({"registry", "logout", host});
  EXPECT_EQ(again.exitStatus, 0) << describe(again);
  EXPECT_EQ(platform->container({"registry", "list", "--format", "json"}).standardOutput, "[]\n");
  EXPECT_EQ(platform->container({"registry", "list", "-q"}).standardOutput, "");
}

TEST_F(RegistryCommands, ARefusedLoginFailsWithTheClientsErrorAndKeepsTheEarlierOne) {
  ASSERT_EQ(login(std::string(password) + "\n").exitStatus, 0);
  // The same letters without their blanks are another password.
  const auto refused = login("correct horse battery staple\n");
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardError,
            "Error: HTTP request to https://" + host +
                "/v2/ failed with response: 401 Unauthorized. Reason: access denied or "
                "wrong credentials\n");
  const auto items = keyringItems(host);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("secret"), password);
}

TEST_F(RegistryCommands, PasswordFromStandardInputRefusals) {
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    std::string error;
  } cases[] = {
      {{"registry", "login", "--password-stdin", host},
       "unread\n",
       R"(Error: invalidArgument: "must provide --username with --password-stdin")"},
      {{"registry", "login", "-u", "", "--password-stdin", host},
       "unread\n",
       R"(Error: invalidArgument: "must provide --username with --password-stdin")"},
      {{"registry", "login", "-u", user, "--password-stdin", host},
       "",
       R"(Error: invalidArgument: "failed to read password from stdin")"},
      {{"registry", "login", "-u", user, "--password-stdin", "--scheme", "ftp", host},
       "pass\n",
       R"(Error: invalidArgument: "unsupported scheme ftp")"},
  };
  for (const auto& c : cases) {
    const auto result = platform->container(c.arguments, c.input);
    EXPECT_EQ(result.exitStatus, 1) << describe(result);
    EXPECT_EQ(result.standardError, c.error + "\n");
  }
  EXPECT_TRUE(keyringItems(host).empty());
}

// Without --password-stdin the password is asked for on the terminal, and
// not echoed.
TEST_F(RegistryCommands, ThePasswordIsAskedForOnTheTerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  // Standard input is the terminal itself, so the prompt can read it.
  const std::string terminalScript =
      platform->commandLine({"registry", "login", "-u", user, host}) + "; echo exit=$?; sleep 600";
  testsupport::TmuxSession screen(120, 30, "sh -c " + shellQuoted(terminalScript));
  ASSERT_TRUE(screen.started()) << screen.error();
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    const auto rows = s.rows();
    return !rows.empty() && rows[0] == "Provide registry password:";
  })) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "-l", password});
  screen.tmux({"send-keys", "-t", screen.name(), "Enter"});
  ASSERT_TRUE(commandtest::waitForExitLine(screen)) << screen.screenText();
  const std::string text = screen.screenText();
  EXPECT_NE(text.find("[Login succeeded]"), std::string::npos) << text;
  EXPECT_NE(text.find("[exit=0]"), std::string::npos) << text;
  EXPECT_EQ(text.find("horse"), std::string::npos) << text;  // not echoed
  ASSERT_EQ(keyringItems(host).size(), 1u);
  EXPECT_EQ(keyringItems(host)[0].at("secret"), password);
}

// The mend: the login is kept under the key the images service looks it up
// by, so a pull from that registry uses it.
TEST_F(RegistryCommands, ThePullOfTheImagesServiceUsesTheLogin) {
  seedPrivateImage();

  const auto anonymous = pullPrivateImage();
  EXPECT_EQ(anonymous.exitStatus, 1);
  EXPECT_NE(anonymous.standardError.find("no credentials found for host " + host), std::string::npos)
      << anonymous.standardError;

  ASSERT_EQ(login(std::string(password) + "\n").exitStatus, 0);
  const auto pulled = pullPrivateImage();
  EXPECT_EQ(pulled.exitStatus, 0) << describe(pulled);
  EXPECT_EQ(platform->container({"image", "list", "-q"}).standardOutput, "private/app:1\n");
}

// A session without a keyring (a server, a container): the commands and
// the images service find no Secret Service on the session bus.
class RegistryCommandsWithoutAKeyring : public RegistryCommands {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(registryOptions());
    const std::string noBus = "unix:path=" + (scratch.path() / "no-bus").string();
    bus.emplace("DBUS_SESSION_BUS_ADDRESS", noBus);
    startRegistryAndPlatform({{"DBUS_SESSION_BUS_ADDRESS", noBus}});
  }
  void TearDown() override {}

  testsupport::TemporaryDirectory scratch;
  std::optional<testsupport::ScopedEnvironmentVariable> bus;
};

TEST_F(RegistryCommandsWithoutAKeyring, PullsHaveNoStoredLoginAndALoginCannotBeKept) {
  seedPrivateImage();

  // No keyring is no login: the registry's refusal of an anonymous pull.
  const auto anonymous = pullPrivateImage();
  EXPECT_EQ(anonymous.exitStatus, 1);
  EXPECT_NE(anonymous.standardError.find("no credentials found for host " + host), std::string::npos)
      << anonymous.standardError;

  const auto loggedIn = login(std::string(password) + "\n");
  EXPECT_EQ(loggedIn.exitStatus, 1);
  EXPECT_EQ(loggedIn.standardOutput, "");
  EXPECT_TRUE(loggedIn.standardError.starts_with("Error: invalidState: \"cannot keep the login for " + host +
                                                 ": the Secret Service is not available ("))
      << loggedIn.standardError;
}

}  // namespace
