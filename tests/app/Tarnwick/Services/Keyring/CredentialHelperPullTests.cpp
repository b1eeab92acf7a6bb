// A docker credential helper, written as a small script in the test's home,
// supplies the login of a TLS registry behind htpasswd on 127.0.0.1: the
// application's pull asks it first and the images service (reading the
// same private keyring) pulls with its answer. A helper that hangs is
// killed at the bound and the pull goes on with the login already kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "LiveImagesService.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/DockerCredHelpers/DockerCredentialHelpers.h"
#include "Tarnwick/Registry/RegistryService.h"
#include "TestImages.h"
#include "TestSupport.h"

namespace credentialhelperpulltests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests check that a login supplied by a docker credential helper reaches a real pull from a
// password-protected registry. SetUp starts the registry, pushes one image with explicit
// credentials and starts the images service; each test then writes a helper for that host and
// pulls. The login travels from the helper's output into the keyring and from there to the images
// service, so the keyring is state shared by both sides. TearDown has to clear it, since the first
// test depends on there being no login.
constexpr const char* user = "narvo";
constexpr const char* password = "correct horse battery staple";

fs::path homeFolder() {
  return std::getenv("HOME");
}

class CredentialHelperPull : public ::testing::Test {
 protected:
  // The requirement check and the registry itself are given the same options, so what is checked
  // is what is started.
  static testsupport::RegistryFixture::Options options() {
    return {.tls = true, .username = user, .password = password};
  }

  void SetUp() override {
    // The requirements come before anything is started. If one of them ends SetUp early, host_
    // stays empty, and TearDown relies on that.
    NARVO_REQUIRE_PRIVATE_KEYRING();
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_REGISTRY(options());
    registry_.emplace(options());
    trust_.emplace("SSL_CERT_FILE", registry_->certificateFile().string());
    // reference() is built from host_, so this must come before the push. The host carries the
    // port, which is part of the key for both the helper and the keyring.
    host_ = registry_->hostAndPort();
    imagesservicetest::writeImage(layout_.path(), "v1");
    // The credentials are passed on the command line, so the push leaves no login in the keyring
    // that could hide a helper that was not asked.
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--all", "--dest-tls-verify=false",
                                      "--dest-creds", std::string(user) + ":" + password,
                                      "oci:" + layout_.path().string() + ":v1", "docker://" + reference()});
    // The certificate path is also handed to the service in its own environment map, because the
    // service makes its own TLS connection to the registry.
    images_.emplace(
        std::map<std::string, std::string>{{"SSL_CERT_FILE", registry_->certificateFile().string()}});
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(homeFolder() / ".docker", ignored);
    // An empty host means that SetUp stopped before the registry was up, and there is no login to
    // remove.
    if (!host_.empty()) RegistryService::logout(host_);
  }

  std::string reference() const { return host_ + "/private/app:1"; }

  // Overwrites the whole configuration, so one helper is configured at a time. The host and name
  // go into the JSON unescaped and must hold no quotes or backslashes.
  static void useHelper(const std::string& host, const std::string& name, const std::string& body) {
    fs::create_directories(homeFolder() / ".docker" / "bin");
    testsupport::writeFile(homeFolder() / ".docker" / "config.json",
                           R"({"credHelpers":{")" + host + R"(":")" + name + R"("}})");
    const auto path = homeFolder() / ".docker" / "bin" / ("docker-credential-" + name);
    testsupport::writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }

  // An empty string means that the pull succeeded. Exceptions other than CLIError pass through and
  // fail the test.
  std::string pullFailure() const {
    try {
      ContainerService::pullImage(reference(), {});
    } catch (const CLIError& error) {
      return error.message;
    }
    return "";
  }

  // Members are made in this order and destroyed in reverse: roots_ must exist before the two
  // variables that take paths in it, and images_ goes before the registry it pulls from.
  testsupport::TemporaryDirectory layout_;
  testsupport::TemporaryDirectory roots_;
  testsupport::ScopedEnvironmentVariable appRoot_{"CONTAINER_APP_ROOT", (roots_ / "app").string()};
  testsupport::ScopedEnvironmentVariable installRoot_{"CONTAINER_INSTALL_ROOT",
                                                      (roots_ / "install").string()};
  std::optional<testsupport::RegistryFixture> registry_;
  std::optional<testsupport::ScopedEnvironmentVariable> trust_;
  std::optional<imagesservicetest::LiveImagesService> images_;
  std::string host_;
};

TEST_F(CredentialHelperPull, ThePullUsesTheHelpersLogin) {
  // Without a login the registry refuses the pull.
  EXPECT_NE(pullFailure(), "");

  // The script answers only if the line it reads is this exact host with its port; otherwise it
  // exits with 3 and supplies no login. The quotes around $host leave the single-quoted text for a
  // moment so that the shell fills in the value.
  useHelper(host_, "narvo-test",
            "read host\n"
            "[ \"$host\" = \"" +
                host_ +
                "\" ] || exit 3\n"
                "echo '{\"ServerURL\":\"'\"$host\"'\",\"Username\":\"" +
                std::string(user) + "\",\"Secret\":\"" + password + "\"}'\n");
  ContainerService::pullImage(reference(), {});
  EXPECT_NO_THROW(
      ContainerAPIClient::ClientImage::get(reference(), ContainerPersistence::ContainerSystemConfig()));
  // The helper's login is also kept: one item under this host, with the password's blanks intact.
  const auto items =
      testsupport::keyringItems({"security-domain", "com.veduv.container.registry", "server", host_});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("attribute.account"), user);
  EXPECT_EQ(items[0].at("secret"), password);
}

TEST_F(CredentialHelperPull, AHangingHelperIsKilledAndThePullGoesOn) {
  // The login has to be stored first, since the hanging helper will never supply one.
  RegistryService::login(host_, user, password);
  useHelper(host_, "hanging", "sleep 600\n");
  // refreshCredentials is called directly so that the bound can be 1 s. It must return normally
  // after the kill; an exception here would end the test before the pull.
  const auto taken =
      testsupport::timeTaken([&] { DockerCredentialHelpers::refreshCredentials(reference(), 1s); });
  EXPECT_LT(taken, 10s);
  // The login kept before is what the pull uses.
  ContainerAPIClient::ClientImage::pull(reference(), std::nullopt, ContainerAPIClient::RequestScheme::https,
                                        ContainerPersistence::ContainerSystemConfig(), {}, 3);
  EXPECT_NO_THROW(
      ContainerAPIClient::ClientImage::get(reference(), ContainerPersistence::ContainerSystemConfig()));
}

}  // namespace credentialhelperpulltests
