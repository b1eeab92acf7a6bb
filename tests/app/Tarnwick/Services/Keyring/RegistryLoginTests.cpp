// Registry logins end to end: credentials checked against a TLS registry on
// 127.0.0.1 behind htpasswd, kept in a private keyring (read back with
// secret-tool, as another program of the session would), listed and
// removed; and a replacement that cannot be stored keeps the earlier login.
#include <gtest/gtest.h>

#include <optional>

#include "RegistryFixture.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Registry/RegistryService.h"
#include "TestSupport.h"
#include "Thrown.h"

namespace registrylogintests {

constexpr const char* user = "narvo";
constexpr const char* password = "correct horse battery staple";

std::vector<testsupport::KeyringItem> itemsFor(const std::string& host) {
  return testsupport::keyringItems({"security-domain", "com.veduv.container.registry", "server", host});
}

class RegistryLogins : public ::testing::Test {
 protected:
  static testsupport::RegistryFixture::Options options() {
    return {.tls = true, .username = user, .password = password};
  }

  void SetUp() override {
    NARVO_REQUIRE_PRIVATE_KEYRING();
    NARVO_REQUIRE_PROGRAM("secret-tool");
    NARVO_REQUIRE_REGISTRY(options());
    registry_.emplace(options());
    trust_.emplace("SSL_CERT_FILE", registry_->certificateFile().string());
    host_ = registry_->hostAndPort();
  }

  void TearDown() override {
    for (const auto& login : RegistryService::listLogins()) RegistryService::logout(login.hostname);
  }

  std::optional<testsupport::RegistryFixture> registry_;
  std::optional<testsupport::ScopedEnvironmentVariable> trust_;
  std::string host_;
};

TEST_F(RegistryLogins, VerifiedCredentialsAreKeptOncePerHost) {
  // Blanks around the server are no part of it; the password is kept as typed.
  RegistryService::login(" \t" + host_ + " ", user, password);
  RegistryService::login(host_, user, password);
  const auto items = itemsFor(host_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.account"), user);
  EXPECT_EQ(items[0].at("secret"), password);

  const auto logins = RegistryService::listLogins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].hostname, host_);
  EXPECT_EQ(logins[0].id(), host_);
  EXPECT_EQ(logins[0].username, user);
  ASSERT_TRUE(logins[0].modified);
  EXPECT_LT(std::chrono::system_clock::now() - *logins[0].modified, std::chrono::minutes(10));

  RegistryService::logout(host_);
  EXPECT_TRUE(itemsFor(host_).empty());
  EXPECT_NO_THROW(RegistryService::logout(host_));
  EXPECT_TRUE(RegistryService::listLogins().empty());
}

TEST_F(RegistryLogins, RefusedCredentialsFailAndLeaveTheKeychainAsItWas) {
  RegistryService::login(host_, user, password);
  const struct {
    std::string server;
    std::string password;
    std::string host;  // in the command
  } cases[] = {
      {host_, "Correct horse battery staple", host_},
      // A line break is no blank: the host keeps it, and nobody answers for it.
      {host_ + "\n", password, host_ + "\n"},
  };
  for (const auto& c : cases) {
    const CLIError error =
        testsupport::thrownBy<CLIError>([&] { RegistryService::login(c.server, user, c.password); });
    EXPECT_EQ(error.command, "registry login " + c.host);
    EXPECT_TRUE(error.message.starts_with("authentication failed: ")) << error.message;
    EXPECT_EQ(error.exitCode, -1);
  }
  EXPECT_NE(testsupport::thrownBy<CLIError>([&] {
              RegistryService::login(host_, user, "wrong");
            }).message.find("401"),
            std::string::npos);
  const auto items = itemsFor(host_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("secret"), password);
  EXPECT_TRUE(itemsFor(host_ + "\n").empty());
}

TEST_F(RegistryLogins, AReplacementThatCannotBeStoredKeepsTheEarlierLogin) {
  RegistryService::login(host_, user, password);
  // The keychain holds text: bytes that are not UTF-8 cannot be stored.
  const CLIError error = testsupport::thrownBy<CLIError>(
      [&] { RegistryService::saveTrustingPlatform(host_, "other", "\xff\xfe"); });
  EXPECT_EQ(error.command, "registry login " + host_);
  EXPECT_TRUE(error.message.starts_with("SecItemAdd failed: ")) << error.message;
  const auto items = itemsFor(host_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.account"), user);
  EXPECT_EQ(items[0].at("secret"), password);
}

TEST_F(RegistryLogins, LoginsAreListedInPlainStringOrderAndDockerHubIsOneHost) {
  for (const std::string host : {"b.example", "a.example", "Z.example", "registry-1.docker.io"})
    RegistryService::saveTrustingPlatform(host, "u-" + host, "p");
  std::vector<std::string> hosts;
  for (const auto& login : RegistryService::listLogins()) hosts.push_back(login.hostname);
  EXPECT_EQ(hosts, (std::vector<std::string>{"Z.example", "a.example", "b.example", "registry-1.docker.io"}));

  // The short name reaches the item kept under Docker Hub's registry host.
  RegistryService::logout(" docker.io ");
  EXPECT_TRUE(itemsFor("registry-1.docker.io").empty());
  EXPECT_EQ(RegistryService::listLogins().size(), 3u);
}

}  // namespace registrylogintests
