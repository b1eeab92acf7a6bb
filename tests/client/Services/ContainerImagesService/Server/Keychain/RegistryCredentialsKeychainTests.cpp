// Where the images service finds registry credentials when its environment
// names none: the keychain login of the registry's host, under the one key
// that logins and look-ups share. Against a registry on 127.0.0.1 behind
// htpasswd, and the service process started through the launchd stand-in.
#include <gtest/gtest.h>

#include "../../../ContainerAPIService/Client/ClientTestSupport.h"
#include "LiveImagesService.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Constants.h"
#include "Services/ContainerImagesService/Server/ImagesService.h"
#include "TestImages.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/KeychainHelper.h"
#include "VantrelOCI/Client/RegistryClientError.h"

namespace {

using clienttests::thrownBy;
using namespace imagesservicetest;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::RequestScheme;
using ContainerImagesService::ImagesService;
using VantrelOCI::KeychainHelper;

// Uses the same keychain identifier as the service, so what a test saves here is what
// withAuthentication finds. Each test deletes its logins, as the entries outlive a single test.
const KeychainHelper keychain(std::string(ContainerAPIClient::Constants::keychainID), std::nullopt);

// The user name of the credentials withAuthentication hands its body.
std::string userFor(const std::string& reference) {
  // Stays "(none)" when the body receives null or a credential that is not a user name and
  // password, so one string comparison shows both whether a login was found and which one.
  std::string user = "(none)";
  ImagesService::withAuthentication(reference, [&](std::shared_ptr<const VantrelOCI::Authentication> auth) {
    if (const auto* basic = dynamic_cast<const VantrelOCI::BasicAuthentication*>(auth.get()))
      user = basic->username;
  });
  return user;
}

// Builds a registry's refusal without sending a request. Tests throw it from the body and also use
// its description to work out the message they expect.
VantrelOCI::RegistryClientError refusal(int status) {
  return VantrelOCI::RegistryClientError::invalidStatus("https://registry.test/v2/app/manifests/1",
                                                        VantrelOCI::HttpStatus::of(status, ""), "denied");
}

class RegistryCredentials : public ::testing::Test {
 protected:
  // The check can skip the test. It sits in SetUp so that derived fixtures can ask IsSkipped()
  // before they start anything costly.
  void SetUp() override { NARVO_REQUIRE_PRIVATE_KEYRING(); }
};

// The mend: one function keys logins and look-ups, so a login made with the
// default registry's short name is found for images named with either name.
TEST_F(RegistryCredentials, TheDefaultRegistrysTwoNamesShareOneLogin) {
  // The short name maps to the host that is really contacted, and that host maps to itself. Other
  // hosts pass through unchanged, port included.
  EXPECT_EQ(VantrelOCI::registryLoginHost("docker.io"), "registry-1.docker.io");
  EXPECT_EQ(VantrelOCI::registryLoginHost("registry-1.docker.io"), "registry-1.docker.io");
  EXPECT_EQ(VantrelOCI::registryLoginHost("127.0.0.1:5000"), "127.0.0.1:5000");

  // Saved under the mapped key. Both image names below reduce to registry-1.docker.io, so a single
  // entry serves them.
  keychain.save(VantrelOCI::registryLoginHost("docker.io"), "hub-user", "hub-token");
  EXPECT_EQ(userFor("docker.io/library/alpine:latest"), "hub-user");
  EXPECT_EQ(userFor("registry-1.docker.io/library/alpine:latest"), "hub-user");
  // After the deletion the same look-up finds nothing, which shows that the login is read afresh
  // for each call.
  keychain.deleteLogin(VantrelOCI::registryLoginHost("docker.io"));
  EXPECT_EQ(userFor("docker.io/library/alpine:latest"), "(none)");
}

TEST_F(RegistryCredentials, TheEnvironmentWinsOnlyForItsExactHost) {
  // The keychain also holds a login for this host, so both sources could answer and the user name
  // tells which one did.
  keychain.save("registry.env.test", "from-keychain", "k");
  testsupport::ScopedEnvironmentVariable exactHost("CONTAINER_REGISTRY_HOST", "registry.env.test");
  testsupport::ScopedEnvironmentVariable user("CONTAINER_REGISTRY_USER", "from-environment");
  testsupport::ScopedEnvironmentVariable token("CONTAINER_REGISTRY_TOKEN", "");
  EXPECT_EQ(userFor("registry.env.test/app:1"), "from-environment");
  // Each value replaces the variable for one pass of the loop. Neither a different case nor an
  // explicit :443 equals the host in the reference, so the look-up falls through to the keychain.
  for (const char* other : {"Registry.env.test", "registry.env.test:443"}) {
    testsupport::ScopedEnvironmentVariable host("CONTAINER_REGISTRY_HOST", other);
    EXPECT_EQ(userFor("registry.env.test/app:1"), "from-keychain") << other;
  }
  {
    // Unset differs from empty: the empty token above was accepted, while a missing one makes the
    // environment incomplete and the keychain is used.
    testsupport::ScopedEnvironmentVariable noToken("CONTAINER_REGISTRY_TOKEN", std::nullopt);
    EXPECT_EQ(userFor("registry.env.test/app:1"), "from-keychain");
  }
  keychain.deleteLogin("registry.env.test");
}

TEST_F(RegistryCredentials, AnonymousRefusalsSaySoOthersPassUnchanged) {
  // Returns a callable for a given status, so that the same anonymous request can be passed to
  // thrownBy or called directly inside EXPECT_THROW.
  const auto anonymous = [](int status) {
    return [status] {
      ImagesService::withAuthentication(
          "registry.anonymous.test/app:1",
          [&](std::shared_ptr<const VantrelOCI::Authentication>) { throw refusal(status); });
    };
  };
  // Without credentials, 401 and 403 become an internalError whose text is the registry's own
  // description followed by the host that had no login. The original error is folded into the
  // message and not attached as a cause.
  for (const int status : {401, 403}) {
    const auto error = thrownBy(anonymous(status));
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    EXPECT_EQ(error.message,
              refusal(status).description() + ", no credentials found for host registry.anonymous.test");
    EXPECT_EQ(error.cause, nullptr);
  }
  // These statuses say nothing about credentials, so the registry's error keeps its type.
  for (const int status : {404, 500}) EXPECT_THROW(anonymous(status)(), VantrelOCI::RegistryClientError);

  // Once a login exists, even a wrong one, "no credentials found" would be untrue, and the 401
  // passes through as it is.
  keychain.save("registry.anonymous.test", "someone", "wrong");
  EXPECT_THROW(anonymous(401)(), VantrelOCI::RegistryClientError);
  keychain.deleteLogin("registry.anonymous.test");
}

class KeychainPull : public RegistryCredentials {
 protected:
  // The order matters: the registry has to be running before the image is pushed to it and before
  // the service starts, because the service is given the registry's certificate file through its
  // environment.
  void SetUp() override {
    RegistryCredentials::SetUp();
    // A skip in the base SetUp returns from that function only. Without this check the registry
    // and the service would be started for a skipped test.
    if (IsSkipped()) return;
    NARVO_REQUIRE_TEST_REGISTRY();
    registry.emplace();
    writeImage(layout.path(), "v1");
    registry->seed(layout.path(), "v1", "narvo/hello:v1");
    service.emplace(
        std::map<std::string, std::string>{{"SSL_CERT_FILE", registry->registry.certificateFile().string()}});
  }

  ClientImage pull() {
    return ClientImage::pull(registry->reference("narvo/hello:v1"), std::nullopt, RequestScheme::https,
                             config);
  }

  testsupport::TemporaryDirectory layout;
  // Optional, so that nothing starts before SetUp has decided whether to skip. The service is
  // declared after the registry and is therefore stopped first.
  std::optional<TestRegistry> registry;
  std::optional<LiveImagesService> service;
  ContainerPersistence::ContainerSystemConfig config;
};

TEST_F(KeychainPull, WithoutALoginTheRefusalNamesTheHost) {
  const auto host = registry->registry.hostAndPort();
  const auto error = thrownBy([&] { pull(); });
  EXPECT_EQ(error.code, VantrelError::Code::internalError);
  // The pull runs in the service process, so these checks also show that the message reaches the
  // client whole, from the request's address to the host at its end.
  EXPECT_TRUE(error.message.starts_with("HTTP request to https://" + host + "/v2/")) << error.message;
  EXPECT_NE(error.message.find("401 Unauthorized"), std::string::npos) << error.message;
  EXPECT_TRUE(error.message.ends_with(", no credentials found for host " + host)) << error.message;
}

TEST_F(KeychainPull, AKeychainLoginIsUsedAndAWrongOneIsTheRegistrysRefusal) {
  const auto host = VantrelOCI::registryLoginHost(registry->registry.hostAndPort());
  keychain.save(host, TestRegistry::username, "not the password");
  const auto refused = thrownBy([&] { pull(); });
  EXPECT_NE(refused.message.find("401 Unauthorized"), std::string::npos) << refused.message;
  EXPECT_EQ(refused.message.find("no credentials found"), std::string::npos) << refused.message;

  // Saving again for the same host replaces the password. The service has been running all along,
  // so the pull that follows shows that it looks the login up for each pull.
  keychain.save(host, TestRegistry::username, TestRegistry::password);
  EXPECT_EQ(pull().reference(), registry->reference("narvo/hello:v1"));
  keychain.deleteLogin(host);
}

}  // namespace
