// Pods boot sandboxes: the whole program runs in a network namespace of its
// own, entered before any thread exists.
#include <gtest/gtest.h>

#include "SandboxFixture.h"

int main(int argc, char** argv) {
  testsupport::enterPrivateNetworkNamespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
