// A private platform for tests that drive the real `container` program and
// API server through the launchd stand-in: its own runtime directory, data
// root and configuration home, and nothing left loaded or running after the
// test, also when it failed half-way. Its target defines
// CONTAINER_EXECUTABLE.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PlatformSupport.h"
#include "TestSupport.h"
#include "launchd/JobStore.h"

namespace testsupport {

class PlatformFixture : public ::testing::Test {
 protected:
  void TearDown() override { stopPlatformJobs(runtime_.path()); }

  static std::string domain() { return launchdDomain(); }

  CommandResult container(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
    return runCommand(arguments);
  }

  void start() {
    const auto started = container({"system", "start", "--timeout", "5", "--disable-kernel-install"});
    ASSERT_EQ(started.exitStatus, 0) << started.standardError;
  }

  pid_t apiServerPid() {
    const auto state = launchd::JobStore::open().readState("com.veduv.container.apiserver");
    return state ? state->pid : 0;
  }

  // Short, since the runtime services' sockets are named after container ids.
  ShortTemporaryDirectory runtime_;
  TemporaryDirectory data_;
  TemporaryDirectory config_;
  ScopedEnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  ScopedEnvironmentVariable dataVariable_{"XDG_DATA_HOME", data_.path().string()};
  ScopedEnvironmentVariable configVariable_{"XDG_CONFIG_HOME", config_.path().string()};
  ScopedEnvironmentVariable appRootVariable_{"CONTAINER_APP_ROOT", std::nullopt};
  ScopedEnvironmentVariable installRootVariable_{"CONTAINER_INSTALL_ROOT", std::nullopt};
  ScopedEnvironmentVariable logRootVariable_{"CONTAINER_LOG_ROOT", std::nullopt};
  // The services never reach the session's bus, and so never the user's own
  // keyring: with no keyring at all they have no stored registry logins.
  ScopedEnvironmentVariable busVariable_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  const std::filesystem::path appRoot_ = data_ / "com.veduv.container";
};

}  // namespace testsupport
