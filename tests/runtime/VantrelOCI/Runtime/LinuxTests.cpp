/*
 * Pins the JSON form of the Linux section and of the enumerations inside it. One expected text,
 * that of an empty section, serves as the baseline for defaults, for dropped members and for
 * reading back our own output. The enumerations are also checked without JSON, by turning each
 * case into its spelling and back.
 */
#include <gtest/gtest.h>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/Linux.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

// The nine members that are written even when nothing is set. sysctl, resources, seccomp and
// personality are optional and so absent; a new member that is always written has to be added here
// in its place in the order.
constexpr const char* emptySection =
    R"({"uidMappings":[],"gidMappings":[],"cgroupsPath":"","namespaces":[],"devices":[],"rootfsPropagation":"",)"
    R"("maskedPaths":[],"readonlyPaths":[],"mountLabel":""})";

TEST(Linux, EmptySectionWritesListsAndStringsOnly) {
  EXPECT_EQ(JSONCoding::encode(Linux{}), emptySection);
  // No member is required, so {} reads to the same record as Linux{}. The line after feeds the
  // written form back in, which must not change it.
  EXPECT_EQ(rewritten<Linux>("{}"), emptySection);
  EXPECT_EQ(rewritten<Linux>(emptySection), emptySection);
}

TEST(Linux, MembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // An empty sysctl map stays while a null one is dropped. intelRdt and timeOffsets are unknown
  // here and vanish without an error, leaving the empty section. A mapping of size 0 is accepted.
  const Case cases[] = {
      {R"({"sysctl":{}})",
       R"({"uidMappings":[],"gidMappings":[],"sysctl":{},"cgroupsPath":"","namespaces":[],"devices":[],)"
       R"("rootfsPropagation":"","maskedPaths":[],"readonlyPaths":[],"mountLabel":""})"},
      {R"({"sysctl":null,"intelRdt":{"closID":"x"},"timeOffsets":{}})", emptySection},
      {R"({"namespaces":[{"type":"network","path":""},{"type":"user","path":"/proc/1/ns/user"}],)"
       R"("uidMappings":[{"containerID":0,"hostID":100000,"size":0}],"personality":{"domain":"LINUX32","flags":[]}})",
       R"({"uidMappings":[{"containerID":0,"hostID":100000,"size":0}],"gidMappings":[],"cgroupsPath":"",)"
       R"("namespaces":[{"type":"network","path":""},{"type":"user","path":"/proc/1/ns/user"}],"devices":[],)"
       R"("rootfsPropagation":"","maskedPaths":[],"readonlyPaths":[],"mountLabel":"",)"
       R"("personality":{"domain":"LINUX32","flags":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<Linux>(c.input), c.written) << c.input;
}

TEST(Linux, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // Enumeration spellings must match exactly: "net", "PID" and "time" are strings, so they fail as
  // dataCorrupted and not as typeMismatch. Nested records apply their own rules, so resources
  // without hugepageLimits fails the whole section. The dots in "net.ipv4.ip_forward" belong to a
  // single map key.
  const Case cases[] = {
      {R"({"namespaces":[{"type":"pid"}]})", Kind::keyNotFound, "namespaces.Index 0.path"},
      {R"({"namespaces":[{"path":""}]})", Kind::keyNotFound, "namespaces.Index 0.type"},
      {R"({"namespaces":[{"type":"pid","path":""},{"type":"net","path":""}]})", Kind::dataCorrupted,
       "namespaces.Index 1.type"},
      {R"({"namespaces":[{"type":"PID","path":""}]})", Kind::dataCorrupted, "namespaces.Index 0.type"},
      {R"({"namespaces":[{"type":"time","path":""}]})", Kind::dataCorrupted, "namespaces.Index 0.type"},
      {R"({"personality":{"domain":"LINUX32"}})", Kind::keyNotFound, "personality.flags"},
      {R"({"personality":{"domain":"linux","flags":[]}})", Kind::dataCorrupted, "personality.domain"},
      {R"({"uidMappings":[{"containerID":0,"hostID":0}]})", Kind::keyNotFound, "uidMappings.Index 0.size"},
      {R"({"gidMappings":[{"containerID":0,"hostID":4294967296,"size":1}]})", Kind::dataCorrupted,
       "gidMappings.Index 0.hostID"},
      {R"({"uidMappings":[{"containerID":-1,"hostID":0,"size":1}]})", Kind::dataCorrupted,
       "uidMappings.Index 0.containerID"},
      {R"({"sysctl":{"net.ipv4.ip_forward":1}})", Kind::typeMismatch, "sysctl.net.ipv4.ip_forward"},
      {R"({"maskedPaths":"/proc"})", Kind::typeMismatch, "maskedPaths"},
      {R"({"devices":[{"path":"/dev/fuse","type":"c","major":10}]})", Kind::keyNotFound,
       "devices.Index 0.minor"},
      {R"({"resources":{"devices":[]}})", Kind::keyNotFound, "resources.hugepageLimits"},
      {R"({"seccomp":{"defaultAction":"SCMP_ACT_ALLOW"}})", Kind::keyNotFound, "seccomp.architectures"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(Linux, c.input, c.kind, c.path);
}

TEST(Linux, EveryEnumerationCaseRoundTrips) {
  // The cases are listed by hand, so a new enumerator is not covered until it is added to this
  // list.
  for (auto type : {LinuxNamespaceType::pid, LinuxNamespaceType::network, LinuxNamespaceType::uts,
                    LinuxNamespaceType::mount, LinuxNamespaceType::ipc, LinuxNamespaceType::user,
                    LinuxNamespaceType::cgroup}) {
    EXPECT_EQ(fromRawValue<LinuxNamespaceType>(rawValue(type)), type);
    LinuxNamespace entry{type, ""};
    // Reading back works only because the empty path is written out; a namespace without the path
    // member would fail with keyNotFound.
    EXPECT_EQ(JSONCoding::decode<LinuxNamespace>(JSONCoding::encode(entry)).type, type);
  }
  // Spelled out because the round trip below would still pass if the two spellings were swapped.
  EXPECT_EQ(rawValue(LinuxPersonalityDomain::perLinux), "LINUX");
  EXPECT_EQ(rawValue(LinuxPersonalityDomain::perLinux32), "LINUX32");
  for (auto domain : {LinuxPersonalityDomain::perLinux, LinuxPersonalityDomain::perLinux32})
    EXPECT_EQ(
        JSONCoding::decode<LinuxPersonality>(JSONCoding::encode(LinuxPersonality{domain, {"x"}})).domain,
        domain);
  // Neither a shortened name nor a trailing space is forgiven; the lookup gives an empty result
  // instead of the nearest case.
  EXPECT_FALSE(fromRawValue<LinuxNamespaceType>("net"));
  EXPECT_FALSE(fromRawValue<LinuxPersonalityDomain>("LINUX "));
}

}  // namespace
