/*
 * Checks what Utility::createPluginLoader takes from the API server's health replies, using a fake
 * server that answers "ping". A successful call makes two health checks: the install root in the
 * first reply decides the plugin directories, and the second reply gives the loader its
 * application, install and log roots. The tests queue replies in the order they are to be used,
 * then start the server. The last test runs with no server at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../ClientTestSupport.h"
#include "ContainerVersion/CommandLine.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using clienttests::thrownBy;
using ContainerAPIClient::Utility;
using testsupport::FakeReply;

// A health reply with these roots (as the server sends them, file URLs).
FakeReply healthReply(const fs::path& appRoot, const fs::path& installRoot, const std::string& logRoot) {
  return FakeReply()
      .string("appRoot", "file://" + appRoot.string() + "/")
      .string("installRoot", "file://" + installRoot.string() + "/")
      .string("logRoot", logRoot)
      .string("apiServerVersion", "1.3.1")
      .string("apiServerCommit", "abc123")
      .string("apiServerBuild", "release")
      .string("apiServerAppName", "container-apiserver");
}

class PluginLoaderSetupTest : public clienttests::APIServerTest {
 protected:
  fs::path bundlePlugins() const {
    return ContainerVersion::CommandLine::executablePath().parent_path() / "plugins";
  }

  // Has to stay ahead of the paths below, which are built from it as the members initialise in
  // declaration order.
  testsupport::TemporaryDirectory scratch;
  fs::path firstInstall = scratch / "first-install";
  fs::path appRoot = scratch / "app";
  fs::path secondInstall = scratch / "second-install";
  clienttests::RecordingLogger log;
};

TEST_F(PluginLoaderSetupTest, DirectoriesComeFromTheFirstAnswerAndRootsFromTheSecond) {
  fs::create_directories(firstInstall / "libexec" / "container-plugins");
  server_.answer("ping", healthReply(scratch / "ignored-app", firstInstall, "/ignored/log"));
  server_.answer("ping", healthReply(appRoot, secondInstall, "/var/log/narvo"));
  server_.start();

  const auto loader = Utility::createPluginLoader(log.logger);
  // Appending "" leaves a trailing slash that the next append absorbs, so the last entry is simply
  // first-install/libexec/container/plugins. It is expected although the test does not create it.
  EXPECT_EQ(loader.pluginDirectories(),
            (std::vector<fs::path>{firstInstall / "libexec" / "container-plugins", bundlePlugins(),
                                   firstInstall / "" / "libexec" / "container" / "plugins"}));
  // The slash from the URL survives: as paths, /t/app/ and /t/app differ, hence the appended "".
  EXPECT_EQ(loader.appRoot(), appRoot / "");
  EXPECT_EQ(loader.installRoot(), secondInstall / "");
  EXPECT_EQ(loader.logRoot(), fs::path("/var/log/narvo"));
  EXPECT_TRUE(fs::is_directory(appRoot / "plugin-state"));
  EXPECT_FALSE(fs::exists(scratch / "ignored-app"));
  EXPECT_EQ(server_.requests(2).size(), 2u);
}

TEST_F(PluginLoaderSetupTest, AFileWhereUserPluginsWouldBeIsNoPluginDirectory) {
  fs::create_directories(firstInstall / "libexec");
  // The name exists but is a file, so a check for mere existence would wrongly list it.
  testsupport::writeFile(firstInstall / "libexec" / "container-plugins", "not a directory");
  server_.answer("ping", healthReply(appRoot, firstInstall, "/var/log/narvo"));
  server_.answer("ping", healthReply(appRoot, firstInstall, "/var/log/narvo"));
  server_.start();

  EXPECT_EQ(
      Utility::createPluginLoader(log.logger).pluginDirectories(),
      (std::vector<fs::path>{bundlePlugins(), firstInstall / "" / "libexec" / "container" / "plugins"}));
}

TEST_F(PluginLoaderSetupTest, FailedHealthChecks) {
  // Three replies serve two calls: the first call stops at its failed check, the second uses up
  // the healthy reply and then the last failure.
  server_.answer("ping", FakeReply::error("internalError", "server starting"));
  server_.answer("ping", healthReply(appRoot, firstInstall, "/var/log/narvo"));
  server_.answer("ping", FakeReply::error("internalError", "server stopping"));
  server_.start();

  // The first failure passes unchanged; the second becomes the data-root error.
  EXPECT_EQ(thrownBy([&] { Utility::createPluginLoader(log.logger); }),
            VantrelError(VantrelError::Code::internalError, "server starting"));
  EXPECT_EQ(
      thrownBy([&] { Utility::createPluginLoader(log.logger); }),
      VantrelError(VantrelError::Code::timeout, "unable to retrieve application data root from API server"));
  // This root was sent just in a first answer, so no state directory may have been made under it.
  EXPECT_FALSE(fs::exists(appRoot));
}

TEST(PluginLoaderSetupWithoutServer, NoServerIsTheFirstChecksError) {
  xpctest::RuntimeDirectory runtime;
  clienttests::RecordingLogger log;
  const auto error = thrownBy([&] { Utility::createPluginLoader(log.logger); });
  // Position 0 means the message starts with this text; what follows it is left open.
  EXPECT_EQ(error.message.rfind("XPC connection error", 0), 0u) << error.message;
}

}  // namespace
