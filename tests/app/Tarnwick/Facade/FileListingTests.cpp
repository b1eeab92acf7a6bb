/*
 * Checks how directory listings and command output from a container are turned into values. Text
 * from stat or ls is parsed into file entries, which can then be sorted for display and joined
 * with their directory to make a path. The parsers take plain strings, so no container is needed.
 * Odd input is part of the contract: unusable numbers get a default, while lines that cannot be
 * entries are dropped.
 */
#include <gtest/gtest.h>

#include "Tarnwick/FileSystem/ContainerExec.h"
#include "Tarnwick/FileSystem/ContainerFiles.h"

namespace {

using ContainerService::FileEntry;

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> list;
  for (const auto& entry : entries) list.push_back(entry.name);
  return list;
}

TEST(FileListingParsers, StatLines) {
  // Only the first three bars separate fields, so a|b|c survives as a name. The line with too few
  // fields, the blank line and the entry for "." vanish.
  const auto entries = ContainerService::parseStat(
      "directory|4096|1700000000|etc\n"
      "regular file|12|1700000001|a|b|c\n"
      "symbolic link|7|1700000002|lib\n"
      "regular empty file|x|y|odd\n"
      "too|few\n"
      "directory|0|0|.\n"
      "\n"
      "regular file|+5|-1|signed\n"
      "regular file|99999999999999999999|1|huge\n");
  ASSERT_EQ(names(entries), (std::vector<std::string>{"etc", "a|b|c", "lib", "odd", "signed", "huge"}));
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_EQ(entries[0].size, 4096);
  EXPECT_DOUBLE_EQ(entries[0].mtime->unixSeconds(), 1700000000);
  EXPECT_FALSE(entries[2].isDirectory);
  EXPECT_TRUE(entries[2].isSymlink);
  // Numbers that cannot be read don't cost the entry: the size becomes 0 and the time stays empty.
  // The same goes for the twenty-digit size below, which overflows.
  EXPECT_EQ(entries[3].size, 0);
  EXPECT_FALSE(entries[3].mtime);
  // A leading plus sign is accepted, and a time before 1970 is kept as a negative number.
  EXPECT_EQ(entries[4].size, 5);
  EXPECT_DOUBLE_EQ(entries[4].mtime->unixSeconds(), -1);
  EXPECT_EQ(entries[5].size, 0);
}

TEST(FileListingParsers, NulTerminatedStatRecordsKeepLineFeedsInNames) {
  // The length must be given, because the text contains zero bytes and would otherwise end at the
  // first. Each record ends in a line feed and a zero byte; only that last line feed is removed,
  // so the one inside the name stays. Changing the text means counting the 66 again.
  const std::string text("directory|4096|1700000000|a dir\nwith newline\n\0regular file|3|1|x\n\0", 66);
  const auto entries = ContainerService::parseStat(text);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"a dir\nwith newline", "x"}));
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_EQ(entries[1].size, 3);
}

TEST(FileListingParsers, LsLines) {
  // Type marks are taken off the end one after another, so weird@/ loses both and is flagged as
  // both. The entries ./ and ../ and the blank line are dropped.
  const auto entries = ContainerService::parseLs("./\n../\nbin/\nlink@\nplain\nweird@/\n\n");
  ASSERT_EQ(names(entries), (std::vector<std::string>{"bin", "link", "plain", "weird"}));
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_TRUE(entries[1].isSymlink);
  EXPECT_FALSE(entries[2].isDirectory || entries[2].isSymlink);
  EXPECT_TRUE(entries[3].isDirectory && entries[3].isSymlink);
  for (const auto& entry : entries) EXPECT_EQ(entry.size, 0);
}

TEST(FileListingOrder, DirectoriesFirstThenNamesWithoutCase) {
  const std::vector<FileEntry> listed{{"a", false, false, 0, {}},
                                      {"C", true, false, 0, {}},
                                      {"A", false, false, 0, {}},
                                      {"b", true, false, 0, {}},
                                      {"link", false, true, 0, {}}};
  // A link is sorted among the files. Since a and A are equal without case, they keep the order
  // they were listed in; a plain byte comparison would put A first.
  EXPECT_EQ(names(ContainerService::sortEntries(listed)),
            (std::vector<std::string>{"b", "C", "a", "A", "link"}));
}

TEST(FileListingPaths, EntryPathInItsDirectory) {
  const FileEntry hosts{"hosts", false, false, 0, {}};
  EXPECT_EQ(hosts.path("/"), "/hosts");
  EXPECT_EQ(hosts.path("/etc"), "/etc/hosts");
  // Only the exact path "/" is treated specially. Any other directory gets a slash added, even
  // after one it already has.
  EXPECT_EQ(hosts.path("/etc/"), "/etc//hosts");
}

TEST(ExecResults, TimeoutTextAndLossyDecoding) {
  const ContainerService::ExecTimeout fiveSeconds({"sleep", "10"}, std::chrono::seconds(5));
  // Seconds are printed with one decimal, so 5 appears as 5.0 and 2500 milliseconds as 2.5.
  EXPECT_STREQ(fiveSeconds.what(), "exec timed out after 5.0 seconds: sleep 10");
  const ContainerService::ExecTimeout half({"true"}, std::chrono::milliseconds(2500));
  EXPECT_EQ(half.description(), "exec timed out after 2.5 seconds: true");
  ContainerService::ExecResult result;
  // The byte 0xFF can never occur in UTF-8, so it becomes one replacement character while its
  // neighbours are kept.
  result.stdout_ = {'o', 'k', 0xFF, '!'};
  EXPECT_EQ(result.stdoutString(), "ok\uFFFD!");
  EXPECT_EQ(ContainerService::decodeUTF8Lossy({0xC3, 0xA9}), "é");
}

}  // namespace
