// The services read the user's docker configuration and look for credential
// helpers under the home folder: the whole program gets a private one before
// anything looks at it. Their log lines are kept for the tests to read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ContainerLog/Logger.h"
#include "RecordedLog.h"
#include "TestSupport.h"

int main(int argc, char** argv) {
  const testsupport::TemporaryDirectory home;
  ::setenv("HOME", home.path().c_str(), 1);
  ContainerLog::LoggingSystem::bootstrap(
      [](const std::string&) { return std::make_unique<servicestestlog::RecordingHandler>(); });
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
