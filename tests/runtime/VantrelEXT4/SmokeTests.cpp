/*
 * Formats an empty 512 MiB image with 4096-byte blocks and closes it before e2fsck checks it
 * read-only and must exit with zero; the dumpe2fs output is only printed.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VantrelEXT4/Formatter.h"

TEST(Smoke, Builds) {
  testsupport::TemporaryDirectory dir;
  VantrelEXT4::EXT4::Formatter formatter((dir / "img").string(), 4096, 512ULL << 20);
  formatter.close();
  auto r = testsupport::runCommand({"e2fsck", "-fn", (dir / "img").string()});
  std::cout << r.standardOutput << r.standardError;
  EXPECT_EQ(r.exitStatus, 0);
  r = testsupport::runCommand({"dumpe2fs", "-h", (dir / "img").string()});
  std::cout << r.standardOutput;
}
