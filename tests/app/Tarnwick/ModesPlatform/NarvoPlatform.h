// A private platform for tests that drive the `narvo` program: its own short
// runtime directory (container ids of 36 characters name sockets there), data
// and configuration folders, a TLS registry on 127.0.0.1 that the platform
// trusts with the busybox test image, and nothing left loaded or running
// after the suite, also when a test failed half-way.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BusyboxImage.h"
#include "PlatformSupport.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace narvoplatform {

namespace fs = std::filesystem;

// One private platform for a whole suite: started by the suite's first test
// that asks for it, stopped with everything it loaded when the suite ends.
class NarvoPlatform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason_.reset();
    if (!testsupport::isRoot()) {
      skipReason_ = "needs root";
    } else if (!testsupport::haveProgram("skopeo")) {
      skipReason_ = "needs skopeo in PATH";
    } else if (auto busybox = testsupport::busyboxImageUnavailable()) {
      skipReason_ = *busybox;
    } else if (auto registry = testsupport::RegistryFixture::unavailableReason({})) {
      skipReason_ = *registry;
    } else if (!fs::exists(PLATFORM_ROOT "/share/container/init-image.tar")) {
      skipReason_ = "the install carries no init image";
    }
    if (!skipReason_) shared_ = std::make_unique<Shared>();
  }

  static void TearDownTestSuite() {
    if (shared_) shared_->stopEverything();
    shared_.reset();
  }

  void SetUp() override {
    if (skipReason_) GTEST_SKIP() << *skipReason_;
    ASSERT_TRUE(shared_);
  }

  // `narvo` with the words, standard input from `input`.
  static testsupport::CommandResult narvo(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), NARVO_EXECUTABLE);
    return testsupport::runCommand(words, input);
  }

  // Starts the suite's platform unless it runs.
  static void startPlatform() {
    if (shared_->started) return;
    const auto started = narvo({"system", "start"});
    ASSERT_EQ(started.exitStatus, 0) << describe(started);
    ASSERT_EQ(started.standardOutput, "system start: ok\n") << describe(started);
    shared_->started = true;
  }

  // "127.0.0.1:<port>/<repository and tag>"
  static std::string reference(const std::string& repositoryAndTag) {
    return shared_->registry.hostAndPort() + "/" + repositoryAndTag;
  }

  static void push(const std::string& repositoryAndTag) {
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                      "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                      "docker://" + reference(repositoryAndTag)});
  }

  struct Shared {
    testsupport::ShortTemporaryDirectory runtime;
    testsupport::TemporaryDirectory data;
    testsupport::TemporaryDirectory config;
    testsupport::TemporaryDirectory home;
    testsupport::ScopedEnvironmentVariable runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
    testsupport::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", data.path().string()};
    testsupport::ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", config.path().string()};
    testsupport::ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    testsupport::ScopedEnvironmentVariable appRootVariable{"CONTAINER_APP_ROOT", std::nullopt};
    testsupport::ScopedEnvironmentVariable installRootVariable{"CONTAINER_INSTALL_ROOT", std::nullopt};
    testsupport::ScopedEnvironmentVariable logRootVariable{"CONTAINER_LOG_ROOT", std::nullopt};
    testsupport::ScopedEnvironmentVariable logLevelVariable{"NARVO_LOG_LEVEL", std::nullopt};
    // The services never reach the session's bus, and so never the user's
    // own keyring.
    testsupport::ScopedEnvironmentVariable busVariable{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    testsupport::RegistryFixture registry{testsupport::RegistryFixture::Options{}};
    testsupport::ScopedEnvironmentVariable trust{"SSL_CERT_FILE", registry.certificateFile().string()};
    bool started = false;

    Shared() { ::chmod(runtime.path().c_str(), 0700); }

    void stopEverything() const {
      testsupport::stopPlatformJobs(runtime.path());
      // The bridges live in the test program's own namespace; none outlives
      // the suite that made it.
      testsupport::deletePlatformLinks();
    }
  };

  static inline std::unique_ptr<Shared> shared_;
  static inline std::optional<std::string> skipReason_;
  // The test's own folder for files it hands the program.
  testsupport::TemporaryDirectory home_;
};

}  // namespace narvoplatform
