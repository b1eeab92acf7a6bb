// Which context entries a pattern selects, on a fixed tree: the rewriting of
// "." and "**", classes, hidden names, links inside and outside the context.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "ContainerBuild/Globber.h"
#include "ContextTree.h"
#include "VantrelError/VantrelError.h"

namespace {

using ContainerBuild::Globber;
using Set = std::set<std::string>;

// Directories end with "/" and links do not, even a link to a directory. These are the forms that
// ContextTree::relative produces.
const Set everything = {
    ".git/",    ".git/config",     "a/",          "a/b",    "a/x/",     "a/x/b",  "a/x/y/", "a/x/y/b", "src/",
    "src/lib/", "src/lib/util.go", "src/main.go", "top.go", "file.txt", "linkin", "linkout"};
const Set subtreeOfA = {"a/", "a/b", "a/x/", "a/x/b", "a/x/y/", "a/x/y/b"};
const Set subtreeOfSrc = {"src/", "src/lib/", "src/lib/util.go", "src/main.go"};

TEST(Globber, PatternRewriting) {
  const std::pair<const char*, const char*> cases[] = {
      {".", "*"},
      {"./", "*"},
      {"./src", "src"},
      {"**/*.go", "*/**/*.go"},
      {"a/**/b", "a/*/**/b"},
      {"**b", "**/*b"},
      {"a/**", "a/**"},
      {"a/***c", "a/**/*c"},
      {"./.", "*"},
      {"src/./x", "src/./x"},
  };
  for (const auto& [pattern, prepared] : cases)
    EXPECT_EQ(Globber::preparedPattern(pattern), prepared) << pattern;
}

TEST(Globber, SelectionsOnAContextTree) {
  const buildtest::ContextTree tree;
  // ContextTree::relative strips the canonical context path. Results under another spelling of it
  // would come back marked with "!" and match no expected set.
  const auto context = std::filesystem::canonical(tree.context());
  struct Case {
    const char* pattern;
    Set selected;
  };
  // Both files below src end in .go, and the directories above a match are selected too, so the
  // whole subtree belongs here. The link linkin joins because it leads to src.
  Set goFiles = subtreeOfSrc;
  goFiles.insert({"top.go", "linkin"});
  // Selecting a link into the context brings in the link and the tree it points to. For linkout,
  // whose target lies outside, the link stands alone.
  Set linkIn = subtreeOfSrc;
  linkIn.insert("linkin");
  // At the top level a and file.txt are the names that start with a letter from a to f, and a
  // matched directory brings its subtree.
  Set aAndFile = subtreeOfA;
  aAndFile.insert("file.txt");
  const Case cases[] = {
      {".", everything},
      {"./", everything},
      {"**", everything},
      {"*", everything},
      {"src", subtreeOfSrc},
      {"./src", subtreeOfSrc},
      {"src/", subtreeOfSrc},
      {"file.txt", {"file.txt"}},
      {"**/*.go", goFiles},
      {"a/**/b", subtreeOfA},
      {"a/b", {"a/", "a/b"}},
      {"a/x/y/b", {"a/", "a/x/", "a/x/y/", "a/x/y/b"}},
      // A matched component lets the next be tried on the same entry.
      {"a/a", subtreeOfA},
      {"a/**", subtreeOfA},
      {"?op.go", {"top.go"}},
      {"t?.go", {}},
      {"[a-f]*", aAndFile},
      // "!" does not negate a class; "^" does.
      {"[!a]*", subtreeOfA},
      {"[^a-z]*", {".git/", ".git/config"}},
      {".git", {".git/", ".git/config"}},
      {"linkin", linkIn},
      {"linkout", {"linkout"}},
      {"linkout/secret.txt", {}},
      {"nothing", {}},
      // Regular-expression characters in a name are literal.
      {"file.tx.", {}},
      {"file(txt)", {}},
  };
  for (const auto& c : cases) {
    // A fresh globber for each pattern, because results pile up from one match to the next.
    Globber globber(context);
    globber.match(c.pattern);
    EXPECT_EQ(tree.relative(globber.results()), c.selected) << "pattern " << c.pattern;
  }
}

TEST(Globber, ResultsAccumulateAsASet) {
  const buildtest::ContextTree tree;
  Globber globber(std::filesystem::canonical(tree.context()));
  globber.match("file.txt");
  globber.match("top.go");
  // Held as a copy, so the second match of top.go cannot change what it is compared with.
  const auto twice = globber.results();
  globber.match("top.go");
  EXPECT_EQ(globber.results(), twice);
  EXPECT_EQ(tree.relative(twice), (Set{"file.txt", "top.go"}));
}

// A class is examined when an entry is tried against it. No entry matches "nomatch", so the broken
// part after it is never reached, while "[ab" on its own meets the first entry and throws. Results
// gathered before the throw are kept.
TEST(Globber, AnUnclosedClassFailsOnlyWhenAnEntryReachesIt) {
  const buildtest::ContextTree tree;
  Globber globber(std::filesystem::canonical(tree.context()));
  EXPECT_NO_THROW(globber.match("nomatch/[ab"));
  globber.match("file.txt");
  EXPECT_THROW(globber.match("[ab"), VantrelError);
  EXPECT_EQ(tree.relative(globber.results()), Set{"file.txt"});
}

// The link points to a perfectly good context, yet even "." selects nothing through it, so callers
// have to resolve the path first.
TEST(Globber, AContextThatIsALinkYieldsNothing) {
  const buildtest::ContextTree tree;
  std::filesystem::create_symlink(tree.context(), tree.root() / "ctxlink");
  Globber globber(tree.root() / "ctxlink");
  globber.match(".");
  EXPECT_TRUE(globber.results().empty());
}

TEST(Globber, ALinkBackUpTheTreeEndsTheDescent) {
  const buildtest::ContextTree tree;
  // Resolved from a/x, "../.." is the context itself. A descent that followed it would go round
  // through a/x/up/a/x/up without end.
  std::filesystem::create_symlink("../..", tree.context() / "a/x/up");
  Globber globber(std::filesystem::canonical(tree.context()));
  globber.match("**/b");
  const auto selected = tree.relative(globber.results());
  EXPECT_TRUE(selected.contains("a/x/y/b"));
  EXPECT_TRUE(selected.contains("a/x/up"));
  // No name in the tree ends in "up" except the link, so "up/" in a result would mean that the
  // link was listed as a directory or walked into.
  for (const auto& entry : selected) EXPECT_EQ(entry.find("up/"), std::string::npos) << entry;
}

}  // namespace
