// The runtime service's sandboxes have network namespaces of their own: the
// whole program, and the launchd stand-in and services it starts, run in a
// network namespace of its own, entered before any thread exists.
#include <gtest/gtest.h>

#include "TestSupport.h"

int main(int argc, char** argv) {
  testsupport::enterPrivateNetworkNamespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
