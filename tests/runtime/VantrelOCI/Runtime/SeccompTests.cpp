/*
 * Checks how seccomp filter records are read from JSON and written back. Good documents go through
 * rewritten, which decodes and encodes again, and the result is compared as text, so key order and
 * omitted members count as much as values. Bad documents go through EXPECT_DECODING_FAILURE, which
 * compares the kind of failure and the path to the member at fault. The enumerations are tested
 * apart from the record, through their raw texts and through the coder.
 */
#include <gtest/gtest.h>

#include <string>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/Seccomp.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

// Holds the required keys with empty values. defaultErrnoRet is left out, and as the same text is
// expected back, an absent value must stay absent instead of being written as 0 or null.
constexpr const char* minimalFilter =
    R"({"defaultAction":"SCMP_ACT_ERRNO","architectures":[],"flags":[],"listenerPath":"","listenerMetadata":"",)"
    R"("syscalls":[]})";

TEST(LinuxSeccomp, MembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // The second filter fills in the optional members. 18446744073709551615 is 2^64 - 1, so
  // defaultErrnoRet must survive as an unsigned 64-bit value; a signed or floating-point step
  // would alter it. SCMP_ARCH_X86_64 appears twice and must come back twice, in the same order.
  const Case cases[] = {
      {minimalFilter, minimalFilter},
      {R"({"defaultAction":"SCMP_ACT_KILL_THREAD","defaultErrnoRet":18446744073709551615,)"
       R"("architectures":["SCMP_ARCH_X86_64","SCMP_ARCH_X86","SCMP_ARCH_X86_64"],)"
       R"("flags":["SECCOMP_FILTER_FLAG_LOG","SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV"],)"
       R"("listenerPath":"/run/agent.sock","listenerMetadata":"m","syscalls":[{"names":[],)"
       R"("action":"SCMP_ACT_NOTIFY","errnoRet":1,"args":[{"index":7,"value":0,"valueTwo":0,"op":"SCMP_CMP_MASKED_EQ"}]}]})",
       R"({"defaultAction":"SCMP_ACT_KILL_THREAD","defaultErrnoRet":18446744073709551615,)"
       R"("architectures":["SCMP_ARCH_X86_64","SCMP_ARCH_X86","SCMP_ARCH_X86_64"],)"
       R"("flags":["SECCOMP_FILTER_FLAG_LOG","SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV"],)"
       R"("listenerPath":"/run/agent.sock","listenerMetadata":"m","syscalls":[{"names":[],)"
       R"("action":"SCMP_ACT_NOTIFY","errnoRet":1,"args":[{"index":7,"value":0,"valueTwo":0,"op":"SCMP_CMP_MASKED_EQ"}]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<LinuxSeccomp>(c.input), c.written) << c.input;
}

TEST(LinuxSeccomp, ReadingFailures) {
  struct Case {
    std::string input;
    Kind kind;
    const char* path;
  };
  const std::string rule = R"({"names":["read"],"action":"SCMP_ACT_ALLOW","args":[]})";
  // Splices one or more comma-separated rules into an otherwise complete filter, so the failure
  // comes from the rule. Passing `rule` followed by a second object makes the second one "Index 1"
  // in the expected path.
  auto withRule = [](const std::string& syscall) {
    return R"({"defaultAction":"SCMP_ACT_ALLOW","architectures":[],"flags":[],"listenerPath":"",)"
           R"("listenerMetadata":"","syscalls":[)" +
           syscall + "]}";
  };
  // The first failure in reading order is the one reported, and several inputs rely on that. The
  // document with "scmp_act_allow" also lacks flags and syscalls, yet must fail at defaultAction.
  // A member read in a different order would change the expected paths.
  const Case cases[] = {
      // The standard accepts a filter with only a default action.
      {R"({"defaultAction":"SCMP_ACT_ALLOW"})", Kind::keyNotFound, "architectures"},
      {R"({"architectures":[]})", Kind::keyNotFound, "defaultAction"},
      {R"({"defaultAction":"SCMP_ACT_ALLOW","architectures":[],"flags":[],"listenerPath":"","syscalls":[]})",
       Kind::keyNotFound, "listenerMetadata"},
      {R"({"defaultAction":"scmp_act_allow","architectures":[]})", Kind::dataCorrupted, "defaultAction"},
      {R"({"defaultAction":"SCMP_ACT_ALLOW ","architectures":[]})", Kind::dataCorrupted, "defaultAction"},
      {R"({"defaultAction":"SCMP_ACT_ALLOW","defaultErrnoRet":-1,"architectures":[]})", Kind::dataCorrupted,
       "defaultErrnoRet"},
      {R"({"defaultAction":"SCMP_ACT_ALLOW","architectures":["SCMP_ARCH_X86_64","SCMP_ARCH_LOONGARCH64"]})",
       Kind::dataCorrupted, "architectures.Index 1"},
      {R"({"defaultAction":"SCMP_ACT_ALLOW","architectures":[],"flags":["SECCOMP_FILTER_FLAG_TSYNC"]})",
       Kind::dataCorrupted, "flags.Index 0"},
      {withRule(R"({"names":["read"],"action":"SCMP_ACT_ALLOW"})"), Kind::keyNotFound,
       "syscalls.Index 0.args"},
      {withRule(rule + R"(,{"names":["write"],"action":"SCMP_ACT_ERRNO","errnoRet":-1,"args":[]})"),
       Kind::dataCorrupted, "syscalls.Index 1.errnoRet"},
      {withRule(
           R"({"names":["kill"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":9,"op":"SCMP_CMP_EQ"}]})"),
       Kind::keyNotFound, "syscalls.Index 0.args.Index 0.valueTwo"},
      {withRule(R"({"names":["kill"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":9,"valueTwo":0,)"
                R"("op":"SCMP_CMP_EQUAL"}]})"),
       Kind::dataCorrupted, "syscalls.Index 0.args.Index 0.op"},
      {withRule(R"({"names":"read","action":"SCMP_ACT_ALLOW","args":[]})"), Kind::typeMismatch,
       "syscalls.Index 0.names"},
      {withRule(R"({"names":[],"action":"SCMP_ACT_ALLOW","args":[{"index":-1,"value":0,"valueTwo":0,)"
                R"("op":"SCMP_CMP_EQ"}]})"),
       Kind::dataCorrupted, "syscalls.Index 0.args.Index 0.index"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(LinuxSeccomp, c.input, c.kind, c.path);
}

// The helper sees only the values passed in, so a new enumerator must be added to the list by hand
// and the expected count raised with it.
template <class E>
void expectEveryCaseRoundTrips(const std::vector<E>& cases, std::size_t expectedCount) {
  EXPECT_EQ(cases.size(), expectedCount);
  for (E value : cases) {
    auto text = rawValue(value);
    EXPECT_EQ(fromRawValue<E>(text), value) << text;
    EXPECT_EQ(JSONCoding::decode<E>(JSONCoding::encode(value)), value) << text;
    // Compares each text with that of every other value: two enumerators sharing a text could not
    // both be read back. For the 19 architectures this makes 19 * 18 = 342 comparisons.
    for (E other : cases) {
      if (other == value) continue;
      EXPECT_NE(rawValue(other), text);
    }
  }
}

TEST(SeccompEnumerations, EveryCaseRoundTripsAndTextsAreDistinct) {
  using A = LinuxSeccompAction;
  expectEveryCaseRoundTrips<A>({A::actKill, A::actKillProcess, A::actKillThread, A::actTrap, A::actErrno,
                                A::actTrace, A::actAllow, A::actLog, A::actNotify},
                               9);
  using F = LinuxSeccompFlag;
  expectEveryCaseRoundTrips<F>({F::flagLog, F::flagSpecAllow, F::flagWaitKillableRecv}, 3);
  expectEveryCaseRoundTrips<Arch>(
      {Arch::archX86, Arch::archX86_64, Arch::archX32, Arch::archARM, Arch::archAARCH64, Arch::archMIPS,
       Arch::archMIPS64, Arch::archMIPS64N32, Arch::archMIPSEL, Arch::archMIPSEL64, Arch::archMIPSEL64N32,
       Arch::archPPC, Arch::archPPC64, Arch::archPPC64LE, Arch::archS390, Arch::archS390X, Arch::archPARISC,
       Arch::archPARISC64, Arch::archRISCV64},
      19);
  using O = LinuxSeccompOperator;
  expectEveryCaseRoundTrips<O>({O::opNotEqual, O::opLessThan, O::opLessEqual, O::opEqualTo, O::opGreaterEqual,
                                O::opGreaterThan, O::opMaskedEqual},
                               7);
  // A misspelt text would still pass the round trip, since writing and reading would agree on it.
  // These literals tie a few values to the exact spelling used in documents.
  EXPECT_EQ(rawValue(A::actKillProcess), "SCMP_ACT_KILL_PROCESS");
  EXPECT_EQ(rawValue(Arch::archAARCH64), "SCMP_ARCH_AARCH64");
  EXPECT_EQ(rawValue(O::opMaskedEqual), "SCMP_CMP_MASKED_EQ");
  // Matching is exact: neither a trailing space nor a difference in case is forgiven.
  EXPECT_FALSE(fromRawValue<A>("SCMP_ACT_KILL "));
  EXPECT_FALSE(fromRawValue<A>("scmp_act_kill"));
}

}  // namespace
