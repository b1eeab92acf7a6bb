// A private platform for tests that drive the real `container` program and
// API server through the launchd stand-in: its own runtime directory, data
// root and configuration home, and nothing left loaded or running after the
// test, also when it failed half-way.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace apiservertest {

class PlatformFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    const auto jobs = runtime_ / "launchd" / "jobs";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(jobs, error))
      testsupport::runCommand({LAUNCHCTL_PATH, "bootout", domain() + "/" + entry.path().filename().string()});
    for (const auto& entry : std::filesystem::directory_iterator(jobs, error)) {
      if (const auto state = launchd::JobStore::open().readState(entry.path().filename().string())) {
        if (state->pid > 0) ::kill(-state->pid, SIGKILL);
        if (state->supervisor > 0) ::kill(state->supervisor, SIGKILL);
      }
    }
  }

  static std::string domain() { return "user/" + std::to_string(::getuid()); }

  testsupport::CommandResult container(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
    return testsupport::runCommand(arguments);
  }

  void start() {
    const auto started = container({"system", "start", "--timeout", "5", "--disable-kernel-install"});
    ASSERT_EQ(started.exitStatus, 0) << started.standardError;
  }

  pid_t apiServerPid() {
    const auto state = launchd::JobStore::open().readState("com.veduv.container.apiserver");
    return state ? state->pid : 0;
  }

  testsupport::TemporaryDirectory runtime_;
  testsupport::TemporaryDirectory data_;
  testsupport::TemporaryDirectory config_;
  testsupport::ScopedEnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  testsupport::ScopedEnvironmentVariable dataVariable_{"XDG_DATA_HOME", data_.path().string()};
  testsupport::ScopedEnvironmentVariable configVariable_{"XDG_CONFIG_HOME", config_.path().string()};
  testsupport::ScopedEnvironmentVariable appRootVariable_{"CONTAINER_APP_ROOT", std::nullopt};
  testsupport::ScopedEnvironmentVariable installRootVariable_{"CONTAINER_INSTALL_ROOT", std::nullopt};
  testsupport::ScopedEnvironmentVariable logRootVariable_{"CONTAINER_LOG_ROOT", std::nullopt};
  // The services never reach the session's bus, and so never the user's own
  // keyring: with no keyring at all they have no stored registry logins.
  testsupport::ScopedEnvironmentVariable busVariable_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  const std::filesystem::path appRoot_ = data_ / "com.veduv.container";
};

}  // namespace apiservertest
