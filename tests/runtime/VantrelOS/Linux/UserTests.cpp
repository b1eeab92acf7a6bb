/*
 * Tests the reading of passwd and group files and the resolution of a "user:group" string to ids,
 * supplementary groups, home and shell. Most cases write one shared pair of files into a temporary
 * directory and compare whole results or whole errors, while the last test reads the host's
 * databases and checks them against id and getent. Resolution and direct parsing differ on purpose
 * in these expectations: a missing file counts as empty for getExecUser but is an error for the
 * parsers and lookupUid. A malformed line is an error for both.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TestSupport.h"
#include "VantrelOS/User.h"

namespace User = VantrelOS::User;

namespace {

// A small root filesystem's passwd and group files.
class UserFiles : public ::testing::Test {
 protected:
  // Both files are replaced together. A test that skips this call has neither file in its
  // directory.
  void write(const std::string& passwd, const std::string& group) {
    testsupport::writeFile(passwdPath(), passwd);
    testsupport::writeFile(groupPath(), group);
  }
  std::filesystem::path passwdPath() const { return dir / "passwd"; }
  std::filesystem::path groupPath() const { return dir / "group"; }

  testsupport::TemporaryDirectory dir;
};

// Nine lines of text hold six entries: the comment, the empty line and the line of blanks give
// none. The daemon line has blanks around it and the first alice line ends in a carriage return.
// The name alice occurs twice and uid 1000 belongs to both alice and shadow, so lookups by name
// and by uid each have a duplicate to decide. Changing a line here alters the expected counts and
// indexes below.
const std::string kPasswd =
    "# system users\n"
    "root:x:0:0:root:/root:/bin/sh\n"
    "\n"
    "  \t \n"
    "\t daemon:x:1:1:the daemon:/usr/sbin:/usr/sbin/nologin  \n"
    "alice:x:1000:1000:Alice Example,,,:/home/alice:/bin/bash\r\n"
    "bob:x:1001:1001::/home/bob:\n"
    "alice:x:1002:1002:second alice:/home/alice2:/bin/zsh\n"
    "shadow:x:1000:500:same uid as alice:/home/shadow:/bin/sh\n";

// The first and fourth groups have no members, and the last has an empty item between two commas
// that must not become a member. File order matters, because supplementary groups are expected in
// that order.
const std::string kGroup =
    "root:x:0:\n"
    "wheel:x:10:root\n"
    "users:x:100:alice,bob\n"
    "alice:x:1000:\n"
    "staff:x:50:bob,,alice\n";

using Expected = std::variant<User::ExecUser, User::Error>;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The expected value is either a resolved user or an error, and the test picks its
// check by which one is held.
struct ResolutionCase {
  const char* name;
  std::string userString;
  std::optional<User::ExecUser> defaults;
  Expected expected;
};

// None of these values occurs in the two files, so a field taken from the defaults can be told
// from one read from an entry.
const User::ExecUser kDefaults{4242, 4343, {7}, "/default/home", "/default/shell"};

class Resolution : public UserFiles, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(Resolution, ResolvesAgainstTheFiles) {
  write(kPasswd, kGroup);
  const ResolutionCase& c = GetParam();
  if (const auto* expected = std::get_if<User::ExecUser>(&c.expected)) {
    EXPECT_EQ(User::getExecUser(c.userString, c.defaults, passwdPath(), groupPath()), *expected);
  } else {
    try {
      const auto result = User::getExecUser(c.userString, c.defaults, passwdPath(), groupPath());
      // Reached only when no error was thrown. The failure is recorded without throwing, so the
      // handler below doesn't see it.
      ADD_FAILURE() << "resolved to uid " << result.uid;
    } catch (const User::Error& error) {
      EXPECT_EQ(error, std::get<User::Error>(c.expected)) << error.what();
    }
  }
}

// Without a group part, supplementary groups come from the member lists: alice is in users and
// staff, giving {100, 50}, while her primary group 1000 doesn't list her. A group part replaces
// them: "bob:staff" gives gid 50 and {50}, and "3000:300" gives gid 300 with an empty list, as no
// entry has that gid. Ids up to 2147483647 resolve. 2147483648 and 4294967295 are range errors,
// but 4294967296 no longer fits 32 bits, so it is looked up as a name and not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolution,
    ::testing::Values(
        ResolutionCase{"root_by_name", "root", {}, User::ExecUser{0, 0, {10}, "/root", "/bin/sh"}},
        ResolutionCase{
            "name_with_empty_group_part", "root:", {}, User::ExecUser{0, 0, {10}, "/root", "/bin/sh"}},
        ResolutionCase{"member_of_several_groups",
                       "alice",
                       {},
                       User::ExecUser{1000, 1000, {100, 50}, "/home/alice", "/bin/bash"}},
        ResolutionCase{"first_entry_of_a_name_wins", "alice", kDefaults,
                       User::ExecUser{1000, 1000, {100, 50}, "/home/alice", "/bin/bash"}},
        ResolutionCase{"first_entry_of_a_uid_wins",
                       "1000",
                       {},
                       User::ExecUser{1000, 1000, {100, 50}, "/home/alice", "/bin/bash"}},
        ResolutionCase{"spaces_inside_fields_stay",
                       "daemon",
                       {},
                       User::ExecUser{1, 1, {}, "/usr/sbin", "/usr/sbin/nologin"}},
        ResolutionCase{
            "user_and_group_names", "bob:staff", {}, User::ExecUser{1001, 50, {50}, "/home/bob", ""}},
        ResolutionCase{"group_by_number", "bob:100", {}, User::ExecUser{1001, 100, {100}, "/home/bob", ""}},
        ResolutionCase{"unknown_uid_keeps_defaults", "3000", kDefaults,
                       User::ExecUser{3000, 4343, {7}, "/default/home", "/default/shell"}},
        ResolutionCase{"unknown_uid_and_gid", "3000:300", kDefaults,
                       User::ExecUser{3000, 300, {}, "/default/home", "/default/shell"}},
        ResolutionCase{"empty_string_uses_the_default_uid", "", User::ExecUser{1001, 0, {}, "/", ""},
                       User::ExecUser{1001, 1001, {100, 50}, "/home/bob", ""}},
        ResolutionCase{"empty_string_unknown_default_uid", "", kDefaults, kDefaults},
        ResolutionCase{"group_only", ":wheel", {}, User::ExecUser{0, 10, {10}, "/root", "/bin/sh"}},
        ResolutionCase{"largest_uid_in_range", "2147483647", {}, User::ExecUser{2147483647, 0, {}, "/", ""}},
        ResolutionCase{"group_part_may_hold_a_colon", "3000:a:b", {}, User::Error::noGroupEntries()},
        ResolutionCase{"unknown_name", "nobody", {}, User::Error::noPasswdEntries()},
        ResolutionCase{"uid_out_of_range", "4294967295", {}, User::Error::range()},
        ResolutionCase{"uid_just_out_of_range", "2147483648", {}, User::Error::range()},
        ResolutionCase{"too_large_for_a_number_is_a_name", "4294967296", {}, User::Error::noPasswdEntries()},
        ResolutionCase{"unknown_group_name", "1000:nogroup", {}, User::Error::noGroupEntries()},
        ResolutionCase{"gid_out_of_range", "3000:2147483648", {}, User::Error::range()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserFiles, MissingFilesCountAsEmptyInResolutionOnly) {
  // The uid and gid here differ from the requested 1000 and 100, so the results show which parts
  // override the defaults. With no group part, gid 77 remains.
  User::ExecUser defaults{0, 77, {}, "/d", "/s"};
  EXPECT_EQ(User::getExecUser("1000:100", defaults, dir / "none", dir / "none"),
            (User::ExecUser{1000, 100, {}, "/d", "/s"}));
  EXPECT_EQ(User::getExecUser("1000", defaults, dir / "none", dir / "none"),
            (User::ExecUser{1000, 77, {}, "/d", "/s"}));
  const std::string missing = (dir / "none").string();
  EXPECT_EQ(User::Error::missingFile(missing), User::Error::missingFile(missing));
  try {
    User::parsePasswd(dir / "none");
    ADD_FAILURE();
  } catch (const User::Error& error) {
    // The error carries the path, so equality also checks that the right file is named.
    EXPECT_EQ(error, User::Error::missingFile(missing));
  }
  EXPECT_THROW(User::parseGroup(dir / "none"), User::Error);
  EXPECT_THROW(User::lookupUid(dir / "none", 0), User::Error);
}

TEST_F(UserFiles, ParsesEntriesInFileOrderWithTheFilter) {
  write(kPasswd, kGroup);
  const auto users = User::parsePasswd(passwdPath());
  ASSERT_EQ(users.size(), 6u);
  // Index 1 is daemon because skipped lines take no place in the result. The blanks around the
  // line are gone, while the space inside "the daemon" remains.
  EXPECT_EQ(users[1], (User::User{"daemon", "x", 1, 1, "the daemon", "/usr/sbin", "/usr/sbin/nologin"}));
  EXPECT_EQ(users[2].shell, "/bin/bash") << "a carriage return ends the line";
  // The filter sees each parsed entry and keeps both alices, where a lookup by name in resolution
  // would take only the first.
  const auto named = User::parsePasswd(passwdPath(), [](const User::User& u) { return u.name == "alice"; });
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[1].uid, 1002u);

  const auto groups = User::parseGroup(groupPath());
  ASSERT_EQ(groups.size(), 5u);
  // An empty last field means no members, not one member with an empty name.
  EXPECT_EQ(groups[0].users, std::vector<std::string>{});
  EXPECT_EQ(groups[4], (User::Group{"staff", "x", 50, {"bob", "alice"}}));
  // Both alice and shadow have uid 1000, and the earlier entry wins.
  EXPECT_EQ(User::lookupUid(passwdPath(), 1000).name, "alice");
  EXPECT_EQ(User::lookupUid(passwdPath(), 1001).home, "/home/bob");
  EXPECT_THROW(User::lookupUid(passwdPath(), 5), User::Error);
}

// A passwd line needs exactly seven fields, so six and eight both fail, and a group line needs
// four. A wrong field count quotes the whole line, a bad number only its field. Blanks inside a
// field are not trimmed, so ' 0' is no number, and 4294967296 is one more than 32 bits can hold.
TEST(UserLines, MalformedLinesFailWithTheirMessage) {
  struct Case {
    bool group;
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {false, "root:x:0:0:root:/root", "cannot parse User from 'root:x:0:0:root:/root'"},
      {false, "root:x:0:0:root:/root:/bin/sh:extra",
       "cannot parse User from 'root:x:0:0:root:/root:/bin/sh:extra'"},
      {false, "root:x:abc:0:root:/root:/bin/sh", "cannot parse uid from 'abc'"},
      {false, "root:x::0:root:/root:/bin/sh", "cannot parse uid from ''"},
      {false, "root:x:0:-1:root:/root:/bin/sh", "cannot parse gid from '-1'"},
      {false, "root:x:0:4294967296:r:/:/bin/sh", "cannot parse gid from '4294967296'"},
      {false, "root:x: 0:0:r:/:/bin/sh", "cannot parse uid from ' 0'"},
      {true, "wheel:x:10", "cannot parse Group from 'wheel:x:10'"},
      {true, "wheel:x:ten:root", "cannot parse gid from 'ten'"},
  };
  for (const Case& c : cases) {
    try {
      // The two calls return different types. Casting both to void gives the conditional one type
      // and drops the unused result.
      c.group ? (void)User::Group::fromRawString(c.line) : (void)User::User::fromRawString(c.line);
      ADD_FAILURE() << c.line;
    } catch (const User::Error& error) {
      EXPECT_EQ(error, User::Error::parseError(c.message));
    }
  }
  // A sign is accepted as long as the value stays in range, so "-0" is zero while "-1" above is
  // refused.
  EXPECT_EQ(User::User::fromRawString("r:x:+5:-0:g:/h:/s").uid, 5u);
  // The parser takes the full 32 bits, a wider range than the one getExecUser allows for a
  // requested id.
  EXPECT_EQ(User::User::fromRawString("r:x:4294967295:0:g:/h:/s").uid, 4294967295u);
}

TEST_F(UserFiles, AMalformedLineFailsTheWholeRead) {
  // The broken line lies between two good ones. The root entry before it doesn't rescue the lookup
  // of root below, so a file must parse completely before anything is resolved from it.
  write("root:x:0:0:root:/root:/bin/sh\nbroken line\nbob:x:1:1:::\n", "wheel:x:10:root\n");
  try {
    User::parsePasswd(passwdPath());
    ADD_FAILURE();
  } catch (const User::Error& error) {
    EXPECT_EQ(error, User::Error::parseError("cannot parse User from 'broken line'"));
    EXPECT_STREQ(error.what(), "parseError(\"cannot parse User from 'broken line'\")");
  }
  EXPECT_THROW(User::getExecUser("root", {}, passwdPath(), groupPath()), User::Error)
      << "only missing files count as empty";
}

TEST(UserHostFiles, ReadsTheHostsOwnDatabases) {
  EXPECT_EQ(User::passwdFilePath(), "/etc/passwd");
  EXPECT_EQ(User::groupFilePath(), "/etc/group");
  const auto users = User::parsePasswd(User::passwdFilePath());
  const auto groups = User::parseGroup(User::groupFilePath());
  ASSERT_FALSE(users.empty());
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(User::lookupUid(User::passwdFilePath(), 0).name, "root");

  // Compare with what the system's own name service says for the caller.
  const auto me = testsupport::runCommand({"id", "-u"});
  const auto myName = testsupport::runCommand({"id", "-un"});
  const auto myGroup = testsupport::runCommand({"id", "-g"});
  // The command's output ends in a newline, which must go or the name would match no entry.
  const auto resolved = User::getExecUser(myName.standardOutput.substr(0, myName.standardOutput.size() - 1),
                                          {}, User::passwdFilePath(), User::groupFilePath());
  EXPECT_EQ(std::to_string(resolved.uid) + "\n", me.standardOutput);
  EXPECT_EQ(std::to_string(resolved.gid) + "\n", myGroup.standardOutput);
  const auto home = testsupport::runCommand({"getent", "passwd", std::to_string(resolved.uid)});
  // Colons on both sides make this match a complete field and not just a part of a longer path.
  EXPECT_NE(home.standardOutput.find(":" + resolved.home + ":"), std::string::npos) << home.standardOutput;
}

}  // namespace
