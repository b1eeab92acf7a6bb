// A private platform for tests that drive the `narvo` program: its own short
// runtime directory (container ids of 36 characters name sockets there), data
// and configuration folders, a TLS registry on 127.0.0.1 that the platform
// trusts with the busybox test image, and nothing left loaded or running
// afterwards, also when a test failed half-way.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BusyboxImage.h"
#include "RegistryFixture.h"
#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace narvoplatform {

namespace fs = std::filesystem;

// A directory with a short name beside where temporary directories go.
class ShortDirectory {
 public:
  ShortDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nv-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ShortDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ShortDirectory(const ShortDirectory&) = delete;
  ShortDirectory& operator=(const ShortDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string describe(const testsupport::CommandResult& result) {
  return "exit " + std::to_string(result.exitStatus) + "\nstdout:\n" + result.standardOutput + "\nstderr:\n" +
         result.standardError;
}

class NarvoPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_ROOT();
    NARVO_REQUIRE_PROGRAM("skopeo");
    NARVO_REQUIRE_BUSYBOX_IMAGE();
    NARVO_REQUIRE_REGISTRY(testsupport::RegistryFixture::Options{});
    if (!fs::exists(PLATFORM_ROOT "/share/container/init-image.tar"))
      GTEST_SKIP() << "the install carries no init image";
    ::chmod(runtime_.path().c_str(), 0700);
    registry_.emplace(testsupport::RegistryFixture::Options{});
    trust_.emplace("SSL_CERT_FILE", registry_->certificateFile().string());
  }

  void TearDown() override {
    const auto jobs = runtime_.path() / "launchd" / "jobs";
    const std::string domain = "user/" + std::to_string(::getuid());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(jobs, error))
      testsupport::runCommand({LAUNCHCTL_PATH, "bootout", domain + "/" + entry.path().filename().string()});
    for (const auto& entry : fs::directory_iterator(jobs, error)) {
      if (const auto state = launchd::JobStore::open().readState(entry.path().filename().string())) {
        if (state->pid > 0) ::kill(-state->pid, SIGKILL);
        if (state->supervisor > 0) ::kill(state->supervisor, SIGKILL);
      }
    }
    // The bridges live in the test program's own namespace; none outlives
    // the test that made it.
    const auto links = testsupport::runCommand({"ip", "-o", "link", "show"}).standardOutput;
    std::size_t at = 0;
    while ((at = links.find(": nv", at)) != std::string::npos) {
      const auto end = links.find_first_of(":@", at + 2);
      testsupport::runCommand({"ip", "link", "del", links.substr(at + 2, end - at - 2)});
      at = end;
    }
  }

  // `narvo` with the words, standard input from `input`.
  static testsupport::CommandResult narvo(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), NARVO_EXECUTABLE);
    return testsupport::runCommand(words, input);
  }

  void startPlatform() {
    const auto started = narvo({"system", "start"});
    ASSERT_EQ(started.exitStatus, 0) << describe(started);
    ASSERT_EQ(started.standardOutput, "system start: ok\n") << describe(started);
  }

  // "127.0.0.1:<port>/<repository and tag>"
  std::string reference(const std::string& repositoryAndTag) const {
    return registry_->hostAndPort() + "/" + repositoryAndTag;
  }

  void push(const std::string& repositoryAndTag) const {
    testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false",
                                      "oci:" + testsupport::busyboxImageLayout().string() + ":latest",
                                      "docker://" + reference(repositoryAndTag)});
  }

  ShortDirectory runtime_;
  testsupport::TemporaryDirectory data_;
  testsupport::TemporaryDirectory config_;
  testsupport::TemporaryDirectory home_;
  testsupport::ScopedEnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  testsupport::ScopedEnvironmentVariable dataVariable_{"XDG_DATA_HOME", data_.path().string()};
  testsupport::ScopedEnvironmentVariable configVariable_{"XDG_CONFIG_HOME", config_.path().string()};
  testsupport::ScopedEnvironmentVariable homeVariable_{"HOME", home_.path().string()};
  testsupport::ScopedEnvironmentVariable appRootVariable_{"CONTAINER_APP_ROOT", std::nullopt};
  testsupport::ScopedEnvironmentVariable installRootVariable_{"CONTAINER_INSTALL_ROOT", std::nullopt};
  testsupport::ScopedEnvironmentVariable logRootVariable_{"CONTAINER_LOG_ROOT", std::nullopt};
  testsupport::ScopedEnvironmentVariable logLevelVariable_{"NARVO_LOG_LEVEL", std::nullopt};
  // The services never reach the session's bus, and so never the user's own
  // keyring.
  testsupport::ScopedEnvironmentVariable busVariable_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::optional<testsupport::RegistryFixture> registry_;
  std::optional<testsupport::ScopedEnvironmentVariable> trust_;
};

}  // namespace narvoplatform
