// Timestamps, paths and the values shared by the EXT4 code.
#include <gtest/gtest.h>

#include "VantrelEXT4/EXT4.h"
#include "VantrelEXT4/FilePath.h"
#include "VantrelEXT4/FileTimestamps.h"

namespace {

using namespace VantrelEXT4;

// Lets the tests write times as seconds since 1970, negative for earlier ones.
Date at(double unixSeconds) {
  return Date::fromUnixSeconds(unixSeconds);
}

TEST(Constants, Values) {
  // 2^37 bytes, which is 128 GiB.
  EXPECT_EQ(EXT4::MaxFileSize, 137438953472u);
  EXPECT_EQ(EXT4::SuperBlockMagic, 0xEF53);
  EXPECT_EQ(EXT4::JournalConfig::defaultConfig(), (EXT4::JournalConfig{std::nullopt, std::nullopt}));
}

// The low 32 bits hold the seconds, the next two the epoch and the upper 30 the nanoseconds. For
// 0.5 the extra word is 500000000 * 4 = 2000000000, or 0x77359400. Seconds round down so that
// nanoseconds stay positive: -1.5 becomes -2 plus half a second. The low word is read as signed,
// so each epoch step adds 2^32, and 2^31 is stored as -2^31 with epoch 1.
TEST(TimestampEncoding, Table) {
  const std::vector<std::pair<Date, std::uint64_t>> cases{
      {at(0.5), 0x7735940000000000},     // seconds 0, extra 2000000000
      {at(2147483648.0), 0x180000000},   // 2038-01-19T03:14:08Z: seconds 0x80000000, epoch 1
      {at(4294967301.0), 0x100000005},   // 2^32 + 5
      {at(-1.5), 0x77359400FFFFFFFE},    //
      {at(-0.5), 0x77359400FFFFFFFF},    // 1969-12-31T23:59:59.5Z
      {at(-2147483648.0), 0x80000000},   // the earliest time the encoding holds
      {at(-2147483649.0), 0x80000000},   // earlier times stick there
      {at(-1e12), 0x80000000},           //
      {at(15032385535.0), 0x37FFFFFFF},  // the latest time
      {at(15032385536.0), 0x37FFFFFFF},  //
      {at(1e12), 0x37FFFFFFF},           //
      {at(0.0), 0},                      // the epoch itself, which reads back as such
      {distantPast, 0x80000000},         // clamped like any other early date
  };
  for (const auto& [date, encoded] : cases)
    EXPECT_EQ(VantrelEXT4::fs(date), encoded) << std::fixed << date.unixSeconds();
}

TEST(TimestampEncoding, NanosecondsAreTruncatedNotRounded) {
  // 3 × 2^-23 s past the second is 357.6 ns.
  const std::uint64_t encoded = VantrelEXT4::fs(at(1000000000.0 + 3.0 / (1 << 23)));
  EXPECT_EQ(static_cast<std::uint32_t>(encoded), 1000000000u);
  // Shifting by 34 drops the 32 seconds bits and the two epoch bits, leaving only nanoseconds.
  EXPECT_EQ(encoded >> 34, 357u);
}

TEST(TimestampEncoding, DecodesBack) {
  // The fractions are halves and quarters, exact both in a double and in whole nanoseconds, so the
  // round trip can be compared for equality.
  for (const double seconds :
       {2147483648.0, 1700000000.5, -100000000.25, 3000000000.75, -2147483648.0, 15032385535.0})
    EXPECT_EQ(dateFromFSTimestamp(VantrelEXT4::fs(at(seconds))).unixSeconds(), seconds)
        << std::fixed << seconds;
  EXPECT_EQ(dateFromFSTimestamp(0).unixSeconds(), 0.0);
  // With epoch 0 the low word alone decides the sign, so 0x80000000 reads as -2^31 and not as a
  // date in 2038.
  EXPECT_EQ(dateFromFSTimestamp(0x80000000).unixSeconds(), -2147483648.0);
}

TEST(FileTimestampsValue, AbsentTimesAreOneCurrentTime) {
  // The arguments are access, modification and creation. Omitted ones take the value of now, so
  // they agree exactly with each other.
  const FileTimestamps onlyModification(std::nullopt, at(100.5), std::nullopt);
  EXPECT_EQ(onlyModification.modification, at(100.5));
  EXPECT_EQ(onlyModification.access, onlyModification.now);
  EXPECT_EQ(onlyModification.creation, onlyModification.now);
  // 1.6e9 seconds falls in 2020, so this shows that now was read from a running clock and not left
  // at zero.
  EXPECT_GT(onlyModification.now.unixSeconds(), 1.6e9);
  // These are the two halves of the encoded time: 100 seconds, and 500000000 nanoseconds shifted
  // left by two.
  EXPECT_EQ(onlyModification.modificationLo(), 100u);
  EXPECT_EQ(onlyModification.modificationHi(), 2000000000u);

  const FileTimestamps all;
  EXPECT_EQ(all.access, all.now);
  EXPECT_EQ(all.modification, all.now);
  EXPECT_EQ(all.creation, all.now);
}

TEST(FilePathValue, CanonicalText) {
  // Repeated and trailing slashes go, but a root keeps its single one. Text ends at an embedded
  // zero byte; that case passes an explicit length because a plain literal would already stop
  // there.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr//bin/", "/usr/bin"},     {"/", "/"}, {"//", "/"}, {"", ""}, {"a/", "a"},
      {std::string("/a\0b", 4), "/a"}};
  for (const auto& [text, canonical] : cases) EXPECT_EQ(FilePath(text).string(), canonical) << text;
  EXPECT_EQ(FilePath("/usr//bin/"), FilePath("/usr/bin"));
  EXPECT_EQ(FilePath("/usr//bin/").items(), (std::vector<std::string>{"usr", "bin"}));
  // Root and the empty path both have no components, so items() alone can't tell absolute from
  // relative.
  EXPECT_TRUE(FilePath("/").items().empty());
  EXPECT_TRUE(FilePath("").items().empty());
  // Dots are kept as ordinary components here; resolving them is left to clean().
  EXPECT_EQ(FilePath("/a/./..").items(), (std::vector<std::string>{"a", ".", ".."}));
  EXPECT_EQ(FilePath("/ab").bytes(), (std::vector<std::uint8_t>{'/', 'a', 'b'}));
}

TEST(FilePathValue, DirBaseAndRoot) {
  EXPECT_TRUE(FilePath("/").isRoot());
  // The empty path counts as root, so climbing with dir() until isRoot() ends for relative paths
  // as well: "a" leads to "", and "/a" to "/". The root is its own parent.
  EXPECT_TRUE(FilePath("").isRoot());
  EXPECT_FALSE(FilePath("/a").isRoot());
  EXPECT_EQ(FilePath("/").base(), "/");
  EXPECT_EQ(FilePath("").base(), "/");
  EXPECT_EQ(FilePath("/a").dir(), FilePath("/"));
  EXPECT_EQ(FilePath("a").dir(), FilePath(""));
  EXPECT_EQ(FilePath("/a/b/c").dir(), FilePath("/a/b"));
  EXPECT_EQ(FilePath("/").dir(), FilePath("/"));
  EXPECT_EQ(FilePath("/a/b/c").base(), "c");
  EXPECT_EQ(FilePath("/a/b").split(), std::make_pair(FilePath("/a"), std::string("b")));
}

TEST(FilePathValue, Join) {
  // An absolute right side replaces the left one entirely. Joining onto an empty path stays
  // relative and adds no leading slash.
  EXPECT_EQ(FilePath("a").join("/b"), FilePath("/b"));
  EXPECT_EQ(FilePath("/").join("b"), FilePath("/b"));
  EXPECT_EQ(FilePath("").join("b"), FilePath("b"));
  EXPECT_EQ(FilePath("a").join(""), FilePath("a"));
  EXPECT_EQ(FilePath("/etc").join("motd"), FilePath("/etc/motd"));
}

TEST(FilePathValue, Clean) {
  // Cleaning works on the text: ".." cancels the component before it, so "local" disappears from
  // the first case. At an absolute root ".." is dropped, while a relative path keeps leading ones
  // because there is nothing to cancel. A path that cancels out completely becomes empty, not ".".
  const std::vector<std::pair<std::string, std::string>> cases{{"/usr/./local/../bin", "/usr/bin"},
                                                               {"/../a", "/a"},
                                                               {"../a/../b", "../b"},
                                                               {"a/..", ""},
                                                               {".", ""},
                                                               {"/..", "/"},
                                                               {"../..", "../.."},
                                                               {"/a/b/", "/a/b"}};
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(FilePath(text).clean(), FilePath(cleaned)) << text;
}

TEST(FilePathValue, Relative) {
  // Each row is base, target, result. After the shared leading components, each one left in the
  // base becomes ".." and the rest of the target follows: from "/a/b" to "/a/c" gives "../c".
  // Equal paths give ".", and an absolute base with a relative target gives the empty path.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/a/b", "/a/b", "."},    {"/a/b/c", "/a", "../.."}, {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a/c", "../c"}, {"/", "/x/y", "x/y"},      {"/a", "a", ""}};
  for (const auto& [base, target, relative] : cases)
    EXPECT_EQ(FilePath::rel(base, target), FilePath(relative)) << base << " to " << target;
}

TEST(ReaderErrors, Texts) {
  using EXT4::Error;
  const std::vector<std::pair<Error, std::string>> cases{
      {Error::notFound("/x"), "file at path /x not found"},
      {Error::couldNotReadSuperBlock("/x", 1024, 1024),
       "could not read 1024 bytes of superblock from /x at offset 1024"},
      {Error::couldNotReadBlock(7), "could not read block 7"},
      {Error::invalidPathEncoding("p"), "path encoding for 'p' is invalid, must be ascii or utf8"},
      {Error::couldNotReadInode(12), "could not read inode 12"},
      {Error::couldNotReadGroup(3), "could not read group descriptor 3"},
      {Error::invalidSuperBlock(), "not a valid EXT4 superblock"},
      {Error::deepExtentsUnimplemented(), "deep extents are not supported"},
      {Error::invalidExtents(), "extents invalid or corrupted"},
      {Error::invalidXattrEntry(), "invalid extended attribute entry"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // what() must carry the same text as description(), so callers that catch only std::exception
    // lose nothing.
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // Equality covers the block number as well as the kind of error.
  EXPECT_EQ(Error::couldNotReadBlock(7), Error::couldNotReadBlock(7));
  EXPECT_FALSE(Error::couldNotReadBlock(7) == Error::couldNotReadBlock(8));
}

}  // namespace
