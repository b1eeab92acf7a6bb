// The `container` program as installed: its plugin loader comes from the
// roots the running API server reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../host/xpc/XPCTestSupport.h"
#include "FakeAPIServer.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeReply;

// The roots travel as file URLs ending in a slash. They point into the test's temporary directory,
// which is how the program comes to look there for plugins.
FakeReply healthReply(const fs::path& appRoot, const fs::path& installRoot) {
  return FakeReply()
      .string("appRoot", "file://" + appRoot.string() + "/")
      .string("installRoot", "file://" + installRoot.string() + "/")
      .string("apiServerVersion", "1.3.1")
      .string("apiServerCommit", "abc123")
      .string("apiServerBuild", "release")
      .string("apiServerAppName", "container-apiserver");
}

TEST(InstalledProgram, ListsThePluginsUnderTheServersInstallRoot) {
  xpctest::RuntimeDirectory runtime;
  testsupport::TemporaryDirectory tmp;
  // A plugin is a folder holding config.toml and a program of the folder's own name under bin. The
  // abstract in the configuration becomes its line in the help.
  const fs::path plugin = tmp / "install" / "libexec" / "container-plugins" / "probe";
  fs::create_directories(plugin / "bin");
  testsupport::writeFile(plugin / "config.toml", "abstract = \"Reports how it was started\"\n");
  fs::copy_file(PLUGIN_PROBE, plugin / "bin" / "probe");

  testsupport::FakeAPIServer server;
  // The replies are registered before the server starts and the program runs.
  server.answer("ping", healthReply(tmp / "app", tmp / "install"));
  server.answer("ping", healthReply(tmp / "app", tmp / "install"));
  server.start();

  const auto result = testsupport::runCommand({CONTAINER_EXECUTABLE, "--help"});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  const std::string plugins = "\nPLUGINS:\n  probe                   Reports how it was started\n";
  // Without this check a shorter output would make the subtraction below wrap around, as sizes are
  // unsigned. Comparing the tail also requires the plugins to close the help.
  ASSERT_GE(result.standardOutput.size(), plugins.size());
  EXPECT_EQ(result.standardOutput.substr(result.standardOutput.size() - plugins.size()), plugins);
  // The test never makes this folder, so its presence shows that the reported application root was
  // used too.
  EXPECT_TRUE(fs::is_directory(tmp / "app" / "plugin-state"));
}

}  // namespace
