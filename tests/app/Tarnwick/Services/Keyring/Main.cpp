// The keyring wrapper gives the program a throw-away home; docker
// configurations and credential helpers are written there.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
