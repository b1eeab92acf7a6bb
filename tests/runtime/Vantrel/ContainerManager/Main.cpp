// Containers make sandboxes with network namespaces of their own: the whole
// program runs in a network namespace of its own, entered before any thread
// exists. With "--owner-helper" the program is instead the short-lived owner
// of one container, for the tests that kill it.
#include <gtest/gtest.h>

#include <cstring>

#include "OwnerHelper.h"
#include "TestSupport.h"

int main(int argc, char** argv) {
  testsupport::enterPrivateNetworkNamespace();
  if (argc > 1 && std::strcmp(argv[1], "--owner-helper") == 0)
    return containertests::runOwnerHelper(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
