/*
 * Checks how ContainerService::runContainer and VolumeBrowser fail, and which names the browser
 * gives its helpers, with no platform to reach. The tests that expect a failure set up a
 * NoPlatform first, then read the command and message of the CLIError they catch. ADD_FAILURE
 * after the call reports the case where nothing was thrown.
 */
#include <gtest/gtest.h>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/VolumeBrowser.h"
#include "TestSupport.h"

namespace {

// Private folders and no platform: nothing here may reach one.
struct NoPlatform {
  // Has to stay the first member: the others build their paths from it, and they are destroyed
  // before the folder is.
  testsupport::TemporaryDirectory home;
  testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (home / "data").string()};
  testsupport::ScopedEnvironmentVariable config{"XDG_CONFIG_HOME", (home / "config").string()};
  testsupport::ScopedEnvironmentVariable runtime{"XDG_RUNTIME_DIR", home.path().string()};
  testsupport::ScopedEnvironmentVariable appRoot{"CONTAINER_APP_ROOT", (home / "app").string()};
  testsupport::ScopedEnvironmentVariable installRoot{"CONTAINER_INSTALL_ROOT", (home / "install").string()};
};

TEST(RunRules, AnInvalidNameStopsTheRunBeforeAnythingIsAsked) {
  NoPlatform noPlatform;
  for (const std::string name : {"bad name", "-lead", "a", "x/y", "Data!"}) {
    try {
      // The unknown option would fail too, with "run alpine" as the command. Getting plain "run"
      // proves that the name is checked first.
      ContainerService::runContainer("alpine", name, {"--no-such-option"}, {}, {}, {}, false, false);
      ADD_FAILURE() << name;
    } catch (const CLIError& error) {
      EXPECT_EQ(error.command, "run") << name;
      EXPECT_EQ(error.message,
                "\"" + name + "\" is not a valid container name (letters, digits, and . _ - only)");
    }
  }
}

TEST(RunRules, OtherFailuresNameTheImage) {
  NoPlatform noPlatform;
  try {
    ContainerService::runContainer("alpine", "fine", {"--no-such-option"}, {}, {}, {}, false, false);
    ADD_FAILURE() << "the option does not parse";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "run alpine");
    EXPECT_EQ(error.message.rfind("run alpine: ", 0), 0u) << error.message;
  }
}

TEST(VolumeBrowserRules, HelperNamesAndImage) {
  const auto first = VolumeBrowser::helperName("Data");
  const auto second = VolumeBrowser::helperName("Data");
  EXPECT_NE(first, second);
  // The prefix has 18 characters, with "Data" in lower case, and six hexadecimal digits follow it.
  // Those make two names for one volume differ.
  ASSERT_EQ(first.size(), std::string("narvo-volume-data-").size() + 6);
  EXPECT_EQ(first.rfind("narvo-volume-data-", 0), 0u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 18), std::string::npos) << first;
  EXPECT_EQ(VolumeBrowser::image(), "docker.io/library/alpine:latest");
  const auto owner = VolumeBrowser::ownerOfThisProcess();
  EXPECT_EQ(owner.rfind(std::to_string(::getpid()) + ":", 0), 0u);
  // Something has to follow the process number and the colon.
  EXPECT_GT(owner.size(), std::to_string(::getpid()).size() + 1);
}

TEST(VolumeBrowserRules, AVolumeNameThatMakesNoContainerNameFailsAsARun) {
  NoPlatform noPlatform;
  try {
    VolumeBrowser::open("my volume");
    ADD_FAILURE() << "no helper for that name";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "run");
  }
}

}  // namespace
