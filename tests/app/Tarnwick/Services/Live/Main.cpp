// The API server makes a bridge for every network when it runs as root: the
// whole program, and the platform it starts, run in a network namespace of
// their own, entered before any thread exists.
#include <gtest/gtest.h>

#include "TestSupport.h"

int main(int argc, char** argv) {
  testsupport::enterPrivateNetworkNamespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
