// Sandboxes make bridges and veths: the whole program runs in a network
// namespace of its own, entered before any thread exists. Started with
// "--boot-helper" or "--namespace-maker", the program is instead a short-lived
// owner that the crash tests kill; it stays in its parent's namespace.
#include <gtest/gtest.h>

#include <cstring>

#include "BootHelper.h"
#include "SandboxFixture.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--boot-helper") == 0) return sandboxtests::runBootHelper(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--namespace-maker") == 0)
    return sandboxtests::runNamespaceMaker(argc, argv);
  testsupport::enterPrivateNetworkNamespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
