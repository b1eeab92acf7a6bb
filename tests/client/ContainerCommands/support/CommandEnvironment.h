// The platform as the `container` program meets it in end-to-end tests: the
// real images service (started by the launchd stand-in on a private runtime
// directory), an API server that answers the health check with roots whose
// configuration names the test registry as the default registry, and the
// real `container` executable run as a child process.
//
//   testsupport::RegistryFixture registry({.tls = false});
//   CommandEnvironment platform({.registryDomain = registry.hostAndPort()});
//   auto result = platform.container({"image", "pull", "t:1", "--scheme", "http"});
//
// The API server is a protocol-level stand-in: the image commands only ask it
// for its health (to find the configuration) and, for `image prune --all`,
// for the containers, whose lists a test scripts.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeAPIServer.h"
#include "LiveImagesService.h"
#include "TestSupport.h"
#include "TmuxSession.h"

namespace commandtest {

class CommandEnvironment {
 public:
  struct Options {
    // registry.domain of the configuration: short references are completed
    // with it, and shown without it.
    std::string registryDomain;
    // Further variables of the images service (such as SSL_CERT_FILE).
    std::map<std::string, std::string> serviceEnvironment = {};
    // Each one answer of the API server to a container listing: a JSON array
    // of container snapshots.
    std::vector<std::string> containerLists = {};
  };

  explicit CommandEnvironment(Options options);

  // The configured init and builder images: "<registry domain>/infra/vminit:1"
  // and ".../infra/builder:1".
  std::string initImage() const { return options_.registryDomain + "/infra/vminit:1"; }
  std::string builderImage() const { return options_.registryDomain + "/infra/builder:1"; }

  // Runs `container` with the arguments and standard input, in `directory`
  // when one is given; its temporary files go to temporaryDirectory().
  testsupport::CommandResult container(const std::vector<std::string>& arguments,
                                       const std::string& input = {},
                                       const std::optional<std::filesystem::path>& directory = {}) const;
  // The shell command line that runs `container` with the arguments (for a
  // terminal session).
  std::string commandLine(const std::vector<std::string>& arguments) const;

  // TMPDIR of the `container` runs.
  const std::filesystem::path& temporaryDirectory() const { return temporary_.path(); }
  const imagesservicetest::LiveImagesService& service() const { return *service_; }
  testsupport::FakeAPIServer& apiServer() { return *apiServer_; }

 private:
  Options options_;
  std::unique_ptr<imagesservicetest::LiveImagesService> service_;
  testsupport::TemporaryDirectory roots_;
  testsupport::TemporaryDirectory temporary_;
  std::unique_ptr<testsupport::FakeAPIServer> apiServer_;
};

// Copies the image named `name` in the OCI layout to the registry, which
// speaks plain HTTP or TLS with an untrusted certificate, with or without
// credentials.
void seed(const std::filesystem::path& layout, const std::string& name, const std::string& reference,
          const std::optional<std::string>& credentials = std::nullopt);

// Waits until a row of the terminal starts with "exit=", which the tests'
// shell scripts print once the command under test has ended.
bool waitForExitLine(const testsupport::TmuxSession& screen);

}  // namespace commandtest
