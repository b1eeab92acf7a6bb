/*
 * Pins the JSON form of a process configuration and of the user inside it. The process helper
 * assembles a valid object from kMembers with one member swapped or left out, so each decoding
 * test changes a single thing. The remaining tests cover the user's two forms, the number ranges,
 * and a full round trip that must keep lists as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/ProcessConfiguration.h"
#include "RecordTestSupport.h"

namespace {

using ContainerResource::ProcessConfiguration;
using User = ProcessConfiguration::User;

// The position of a member matters: the tests refer to terminal as 4, supplementalGroups as 6 and
// rlimits as 7, and the keys array in EveryMemberIsRequired repeats this order.
const std::string kMembers[] = {R"("executable":"/bin/sh")",  R"("arguments":["-c"])",
                                R"("environment":["A=1"])",   R"("workingDirectory":"/")",
                                R"("terminal":false)",        R"("user":{"raw":{"userString":""}})",
                                R"("supplementalGroups":[])", R"("rlimits":[])"};

// The eight members, with the one at `replaced` replaced by `member` ("" leaves it out).
std::string process(std::size_t replaced = 99, const std::string& member = "") {
  std::string text = "{";
  // The default index of 99 is beyond the eight members, so nothing is replaced and the object
  // comes out complete.
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    const std::string& m = i == replaced ? member : kMembers[i];
    if (m.empty()) continue;
    // The comma depends on what has been written, not on i. With member 0 left out, text is still
    // just the opening brace when arguments arrives, so no stray comma appears.
    if (text.size() > 1) text += ",";
    text += m;
  }
  return text + "}";
}

// An id prints as uid:gid and a raw user prints its string unchanged. Equality looks at the form
// as well as the text, so raw 0:0 differs from id 0 and 0 although both print the same.
TEST(ProcessUsers, EqualityAndTextForm) {
  EXPECT_EQ(User::id(1000, 20).description(), "1000:20");
  EXPECT_EQ(User::id(0, 0).description(), "0:0");
  EXPECT_EQ(User::raw("www-data").description(), "www-data");
  EXPECT_EQ(User::raw(""), User::raw(""));
  EXPECT_NE(User::raw("0:0"), User::id(0, 0));
  EXPECT_NE(User::id(0, 1), User::id(0, 0));
}

// The object must hold exactly one of the keys id and raw. Unknown keys do not count: extra beside
// id is accepted, while name alone leaves zero known keys and fails like an empty object.
TEST(ProcessUsers, JSONIsOneCaseObject) {
  EXPECT_EQ(recordtests::encode(User::id(0, 0)), R"({"id":{"uid":0,"gid":0}})");
  EXPECT_EQ(recordtests::encode(User::raw("")), R"({"raw":{"userString":""}})");
  const std::string oneKey = "decoding: typeMismatch: Invalid number of keys found, expected one.";
  struct Case {
    const char* text;
    std::string result;  // the user's text form, or the failure
  };
  // 4294967295 is the largest unsigned 32-bit value and is accepted as a uid; one more, or -1, is
  // reported with its path, id.uid, instead of being wrapped.
  const std::vector<Case> cases = {
      {R"({"raw":{"userString":""}})", ""},
      {R"({"id":{"uid":4294967295,"gid":0},"extra":1})", "4294967295:0"},
      {R"({"raw":{"userString":"a"},"id":{"uid":0,"gid":0}})", oneKey},
      {R"({})", oneKey},
      {R"({"name":"root"})", oneKey},
      {R"({"id":{"uid":0}})", "decoding: keyNotFound at id: No value associated with key \"gid\"."},
      {R"({"id":{"uid":4294967296,"gid":0}})",
       "decoding: dataCorrupted at id.uid: Parsed JSON number <4294967296> does not fit in UInt32."},
      {R"({"id":{"uid":-1,"gid":0}})",
       "decoding: dataCorrupted at id.uid: Parsed JSON number <-1> does not fit in UInt32."},
      {R"({"raw":"root"})",
       "decoding: typeMismatch at raw: Expected to decode Dictionary<String, Any> but found a string "
       "instead."},
  };
  for (const auto& c : cases) {
    std::string outcome;
    // Only decoding errors become text to compare; another kind of exception would leave the loop
    // and fail the test.
    try {
      outcome = recordtests::decode<User>(c.text).description();
    } catch (const JSONCoding::DecodingError& error) {
      outcome = "decoding: " + error.description();
    }
    EXPECT_EQ(outcome, c.result) << c.text;
  }
}

// Leaves out each member in turn, then sets it to null. Both must fail, so null does not stand for
// an empty list or a false flag, but only the missing key has its message fixed.
TEST(ProcessConfigurations, EveryMemberIsRequired) {
  const char* keys[] = {"executable", "arguments", "environment",        "workingDirectory",
                        "terminal",   "user",      "supplementalGroups", "rlimits"};
  EXPECT_EQ(recordtests::decodeFailure<ProcessConfiguration>(process()), "no error");
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(recordtests::decodeFailure<ProcessConfiguration>(process(i)),
              "decoding: keyNotFound: No value associated with key \"" + std::string(keys[i]) + "\".")
        << keys[i];
    EXPECT_NE(
        recordtests::decodeFailure<ProcessConfiguration>(process(i, "\"" + std::string(keys[i]) + "\":null")),
        "no error")
        << keys[i];
  }
}

TEST(ProcessConfigurations, NumbersMustFitTheirWidth) {
  struct Case {
    std::size_t index;
    std::string member;
    std::string failure;
  };
  // The first value picks the member of kMembers to replace and must match the key written in the
  // second. An error inside a list names the position, as in supplementalGroups.Index 0.
  const std::vector<Case> cases = {
      {6, R"("supplementalGroups":[4294967295])", "no error"},
      {6, R"("supplementalGroups":[4294967296])",
       "decoding: dataCorrupted at supplementalGroups.Index 0: Parsed JSON number <4294967296> does not fit "
       "in "
       "UInt32."},
      {6, R"("supplementalGroups":[-1])",
       "decoding: dataCorrupted at supplementalGroups.Index 0: Parsed JSON number <-1> does not fit in "
       "UInt32."},
      {7, R"("rlimits":[{"limit":"RLIMIT_NOFILE","soft":18446744073709551615,"hard":1}])", "no error"},
      {7, R"("rlimits":[{"limit":"RLIMIT_NOFILE","soft":1}])",
       "decoding: keyNotFound at rlimits.Index 0: No value associated with key \"hard\"."},
      {4, R"("terminal":"yes")",
       "decoding: typeMismatch at terminal: Expected to decode Bool but found a string instead."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<ProcessConfiguration>(process(c.index, c.member)), c.failure)
        << c.member;

  // 18446744073709551615 is the largest unsigned 64-bit value; a detour through a signed integer
  // or a double could not carry it exactly. The hard limit of 1 shows that the two limits are not
  // compared with each other.
  auto limits = recordtests::decode<ProcessConfiguration>(
      process(7, R"("rlimits":[{"limit":"RLIMIT_NOFILE","soft":18446744073709551615,"hard":1}])"));
  ASSERT_EQ(limits.rlimits.size(), 1u);
  EXPECT_EQ(limits.rlimits[0].soft(), 18446744073709551615ULL);  // carried even above the hard limit
  EXPECT_EQ(limits.rlimits[0].hard(), 1u);
}

// Repeated arguments, variables and groups must survive in place, which rules out storing them in
// a set or sorting them. The literal at the end also fixes the member order and the escaping of
// slashes.
TEST(ProcessConfigurations, ListsKeepOrderAndDuplicates) {
  ProcessConfiguration value("/bin/env", {"b", "a", "b"}, {"A=1", "B=2", "A=1"}, "/work", true,
                             User::id(0, 0), {20, 10, 20},
                             {ProcessConfiguration::Rlimit("RLIMIT_NPROC", 5, 10)});
  auto back = recordtests::decode<ProcessConfiguration>(recordtests::encode(value));
  EXPECT_EQ(back.arguments, value.arguments);
  EXPECT_EQ(back.environment, value.environment);
  EXPECT_EQ(back.supplementalGroups, value.supplementalGroups);
  EXPECT_EQ(back.user, value.user);
  EXPECT_EQ(back.terminal, true);
  EXPECT_EQ(back.rlimits[0].limit(), "RLIMIT_NPROC");
  EXPECT_EQ(recordtests::encode(value),
            R"({"executable":"\/bin\/env","arguments":["b","a","b"],"environment":["A=1","B=2","A=1"],)"
            R"("workingDirectory":"\/work","terminal":true,"user":{"id":{"uid":0,"gid":0}},)"
            R"("supplementalGroups":[20,10,20],"rlimits":[{"limit":"RLIMIT_NPROC","soft":5,"hard":10}]})");
}

}  // namespace
