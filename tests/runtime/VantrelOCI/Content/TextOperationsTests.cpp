/*
 * Checks the helpers that split digest and location texts, using plain tables of input and result.
 */
#include <gtest/gtest.h>

#include "VantrelOCI/Content/TextOperations.h"

namespace {

TEST(TextOperations, TrimmingDigestPrefix) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The results fit splitting at colons and skipping empty pieces: exactly two pieces give the
  // second, anything else comes back unchanged. So "sha256::abc" gives "abc", while "abc:" has one
  // piece and stays whole.
  for (const Case& c : std::vector<Case>{{"sha256:abc", "abc"},
                                         {"abc", "abc"},
                                         {":abc", ":abc"},
                                         {"abc:", "abc:"},
                                         {"a:b:c", "a:b:c"},
                                         {"sha256::abc", "abc"},
                                         {"", ""}}) {
    EXPECT_EQ(VantrelOCI::trimmingDigestPrefix(c.text), c.expected) << c.text;
  }
}

TEST(TextOperations, DomainAndAbsolutePath) {
  EXPECT_EQ(VantrelOCI::domain("file:///var/lib/content"), "file");
  EXPECT_EQ(VantrelOCI::domain("/var/lib/content"), "/var/lib/content");
  // Only separators leave no first piece to return.
  EXPECT_EQ(VantrelOCI::domain(":::"), std::nullopt);
  EXPECT_EQ(VantrelOCI::absolutePath("/a dir/with %20 space"), "/a dir/with %20 space");
}

}  // namespace
