/*
 * Pins the JSON form of a container's process and how one is derived from an image configuration.
 * The first tests fix the defaults: what an untouched Process writes and how little a text needs
 * in order to read. The tables then cover round trips and refusals, down into user, rlimits and
 * consoleSize. The last test skips JSON and checks Process::fromImageConfig on configurations
 * built by runDefaults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/Process.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

TEST(Process, DefaultProcessWritesEveryPlainMember) {
  // Members with a plain default are always written, so a reader sees "terminal":false and empty
  // lists. capabilities, consoleSize, oomScoreAdj and the user's umask are optional and stay out
  // until set.
  EXPECT_EQ(JSONCoding::encode(Process{}),
            R"({"cwd":"/","env":[],"selinuxLabel":"","noNewPrivileges":false,"commandLine":"",)"
            R"("apparmorProfile":"","user":{"uid":0,"gid":0,"additionalGids":[],"username":""},)"
            R"("rlimits":[],"args":[],"terminal":false})");
}

TEST(Process, MinimalObjectReadsWithDefaults) {
  // The smallest text that reads: cwd and user are required, and within user both uid and gid. The
  // values differ from the defaults ("/" and 0), so the checks below prove that they came from the
  // text.
  auto process = JSONCoding::decode<Process>(R"({"cwd":"/srv","user":{"uid":7,"gid":8}})");
  EXPECT_EQ(process.cwd, "/srv");
  EXPECT_TRUE(process.env.empty() && process.args.empty() && process.rlimits.empty());
  EXPECT_FALSE(process.terminal || process.noNewPrivileges);
  EXPECT_TRUE(process.selinuxLabel.empty() && process.commandLine.empty() && process.apparmorProfile.empty());
  // These four have no default value; absent from the text means unset in the record.
  EXPECT_FALSE(process.capabilities || process.consoleSize || process.oomScoreAdj || process.user.umask);
  EXPECT_EQ(process.user.uid, 7u);
  EXPECT_EQ(process.user.gid, 8u);
  EXPECT_TRUE(process.user.additionalGids.empty());
  EXPECT_EQ(process.user.username, "");
}

TEST(Process, MembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It must be carried as an
  // integer all the way, since a double would round it up to 2^64 and the texts would no longer
  // match. umask lands between gid and additionalGids wherever it stood in the input.
  const Case cases[] = {
      // null reads as the empty default, the same as a missing member
      {R"({"cwd":"/","env":null,"args":null,"user":{"uid":0,"gid":0}})",
       R"({"cwd":"/","env":[],"selinuxLabel":"","noNewPrivileges":false,"commandLine":"","apparmorProfile":"",)"
       R"("user":{"uid":0,"gid":0,"additionalGids":[],"username":""},"rlimits":[],"args":[],"terminal":false})"},
      // an empty capabilities object keeps all five sets absent; an empty set stays
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"capabilities":{}})",
       R"({"cwd":"/","env":[],"selinuxLabel":"","noNewPrivileges":false,"commandLine":"","capabilities":{},)"
       R"("apparmorProfile":"","user":{"uid":0,"gid":0,"additionalGids":[],"username":""},"rlimits":[],)"
       R"("args":[],"terminal":false})"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"capabilities":{"bounding":[],"ambient":null}})",
       R"({"cwd":"/","env":[],"selinuxLabel":"","noNewPrivileges":false,"commandLine":"",)"
       R"("capabilities":{"bounding":[]},"apparmorProfile":"","user":{"uid":0,"gid":0,"additionalGids":[],)"
       R"("username":""},"rlimits":[],"args":[],"terminal":false})"},
      // negative oomScoreAdj, unknown members dropped, extreme widths kept
      {R"({"cwd":"/","oomScoreAdj":-1000,"scheduler":{"policy":"SCHED_OTHER"},"ioPriority":{},)"
       R"("user":{"uid":4294967295,"gid":0,"umask":18},"rlimits":[{"type":"RLIMIT_CORE",)"
       R"("hard":18446744073709551615,"soft":0}],"consoleSize":{"height":0,"width":18446744073709551615}})",
       R"({"cwd":"/","env":[],"consoleSize":{"height":0,"width":18446744073709551615},"selinuxLabel":"",)"
       R"("noNewPrivileges":false,"commandLine":"","oomScoreAdj":-1000,"apparmorProfile":"",)"
       R"("user":{"uid":4294967295,"gid":0,"umask":18,"additionalGids":[],"username":""},)"
       R"("rlimits":[{"type":"RLIMIT_CORE","hard":18446744073709551615,"soft":0}],"args":[],"terminal":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<Process>(c.input), c.written) << c.input;
}

TEST(Process, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // A missing user is keyNotFound but a null one is valueNotFound, unlike env or args, where null
  // reads as empty. List positions count from zero, so -2 in [1,-2] is "Index 1". The number 1 is
  // not taken for true, and an rlimit of -1 is refused because the limits are unsigned.
  const Case cases[] = {
      {R"({"user":{"uid":0,"gid":0}})", Kind::keyNotFound, "cwd"},
      {R"({"cwd":"/"})", Kind::keyNotFound, "user"},
      {R"({"cwd":"/","user":null})", Kind::valueNotFound, "user"},
      {R"({"cwd":"/","user":{"uid":0}})", Kind::keyNotFound, "user.gid"},
      {R"({"cwd":"/","user":{"uid":-1,"gid":0}})", Kind::dataCorrupted, "user.uid"},
      {R"({"cwd":"/","user":{"uid":4294967296,"gid":0}})", Kind::dataCorrupted, "user.uid"},
      {R"({"cwd":"/","user":{"uid":1.5,"gid":0}})", Kind::dataCorrupted, "user.uid"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0,"additionalGids":[1,-2]}})", Kind::dataCorrupted,
       "user.additionalGids.Index 1"},
      {R"({"cwd":"/","user":{"uid":"0","gid":0}})", Kind::typeMismatch, "user.uid"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"env":"A=1"})", Kind::typeMismatch, "env"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"terminal":1})", Kind::typeMismatch, "terminal"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"consoleSize":{"height":24}})", Kind::keyNotFound,
       "consoleSize.width"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"rlimits":[{"type":"RLIMIT_NOFILE","hard":1}]})",
       Kind::keyNotFound, "rlimits.Index 0.soft"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"rlimits":[{"type":"RLIMIT_NOFILE","hard":-1,"soft":0}]})",
       Kind::dataCorrupted, "rlimits.Index 0.hard"},
      {R"({"cwd":"/","user":{"uid":0,"gid":0},"oomScoreAdj":0.5})", Kind::dataCorrupted, "oomScoreAdj"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(Process, c.input, c.kind, c.path);
}

// Builds the part of an image configuration that decides how a container runs. Passing nullopt
// leaves a member unset, which is not the same as passing an empty string or list; the table below
// relies on that difference for the working directory.
ImageConfig runDefaults(std::optional<std::string> user, std::optional<std::vector<std::string>> entrypoint,
                        std::optional<std::vector<std::string>> cmd, std::optional<std::string> workingDir,
                        std::optional<std::vector<std::string>> env = std::nullopt) {
  ImageConfig config;
  config.user = std::move(user);
  config.entrypoint = std::move(entrypoint);
  config.cmd = std::move(cmd);
  config.workingDir = std::move(workingDir);
  config.env = std::move(env);
  return config;
}

TEST(Process, FromImageRunDefaults) {
  using Strings = std::vector<std::string>;
  struct Case {
    ImageConfig image;
    Strings args;
    std::string cwd;
    std::string username;
    Strings env;
  };
  // The arguments are the entrypoint followed by cmd, and an unset one adds nothing. In the second
  // row {"/bin/sh", "-c"} and {"echo hi && sleep 1"} give three arguments: the command line stays
  // one string and is not split at spaces. Only an unset working directory becomes "/".
  const Case cases[] = {
      {ImageConfig{}, {}, "/", "", {}},
      {runDefaults("app:staff", Strings{"/bin/sh", "-c"}, Strings{"echo hi && sleep 1"}, "/srv",
                   Strings{"A=1"}),
       {"/bin/sh", "-c", "echo hi && sleep 1"},
       "/srv",
       "app:staff",
       {"A=1"}},
      // A working directory that is given but empty stays empty.
      {runDefaults(std::nullopt, std::nullopt, Strings{"nginx", "-g"}, ""), {"nginx", "-g"}, "", "", {}},
      {runDefaults("1000", Strings{"/entry"}, std::nullopt, std::nullopt), {"/entry"}, "/", "1000", {}},
  };
  for (const auto& c : cases) {
    Process process = Process::fromImageConfig(c.image);
    EXPECT_EQ(process.args, c.args);
    EXPECT_EQ(process.cwd, c.cwd);
    // The image's user string is kept whole: "app:staff" is not split at the colon, and "1000" is
    // not turned into a uid. That is why uid and gid are expected to be 0 in every row.
    EXPECT_EQ(process.user.username, c.username);
    EXPECT_EQ(process.user.uid, 0u);
    EXPECT_EQ(process.user.gid, 0u);
    EXPECT_EQ(process.env, c.env);
    EXPECT_FALSE(process.terminal);
  }
}

}  // namespace
