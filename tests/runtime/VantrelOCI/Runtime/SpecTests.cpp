/*
 * Checks how the top-level runtime spec and its hooks are read from JSON and written back, and the
 * values of the current version constant. The tests separate three groups of members: those that
 * must be present, those that fall back to a default and are written even so, and optional ones
 * that appear in the output only when set. Expected output is compared as exact text, which also
 * fixes the key order. Failures are compared by kind and coding path.
 */
#include <gtest/gtest.h>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

TEST(Spec, EmptyDocumentWritesOnlyTheAlwaysWrittenKeys) {
  // A default-constructed Spec can be written although its version is empty. The optional sections
  // leave no trace, not even a null.
  EXPECT_EQ(JSONCoding::encode(Spec{}), R"({"ociVersion":"","hostname":"","domainname":"","mounts":[]})");
}

TEST(Spec, DocumentWithOnlyVersionReadsWithDefaults) {
  auto spec = JSONCoding::decode<Spec>(R"({"ociVersion":"1.0.2"})");
  EXPECT_EQ(spec.version, "1.0.2");
  EXPECT_EQ(spec.hostname, "");
  EXPECT_EQ(spec.domainname, "");
  EXPECT_TRUE(spec.mounts.empty());
  // An absent section must stay unset, not become an empty object, or the encoding below would
  // gain keys that the input never had.
  EXPECT_FALSE(spec.hooks || spec.process || spec.annotations || spec.root || spec.linux);
  EXPECT_EQ(JSONCoding::encode(spec), R"({"ociVersion":"1.0.2","hostname":"","domainname":"","mounts":[]})");
}

TEST(Spec, NullAndMissingMembersRoundTrip) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Null counts as missing: a null hostname becomes "" and a null root is dropped. Empty is not
  // the same as missing, so "annotations":{} is written back and so is "uidMappings":[] inside a
  // mount. Defaults are filled in at depth too: a mount with only a destination gains type, source
  // and options, and a root with only a path gains "readonly":false.
  const Case cases[] = {
      {R"({"ociVersion":"1","hostname":null,"mounts":null})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[]})"},
      {R"({"ociVersion":"1","annotations":{}})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[],"annotations":{}})"},
      {R"({"ociVersion":"1","annotations":null,"root":null})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[]})"},
      // Sections of other platforms and unknown keys are dropped.
      {R"({"ociVersion":"1","windows":{"layerFolders":[]},"solaris":{},"x":1})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[]})"},
      {R"({"ociVersion":"1","mounts":[{"destination":"/d"}]})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[{"type":"","source":"","destination":"/d","options":[]}]})"},
      {R"({"ociVersion":"1","root":{"path":"rootfs"}})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[],"root":{"path":"rootfs","readonly":false}})"},
      {R"({"ociVersion":"1","mounts":[{"destination":"/d","uidMappings":[],"gidMappings":[{"containerID":0,"hostID":1000,"size":1}]}]})",
       R"({"ociVersion":"1","hostname":"","domainname":"","mounts":[{"type":"","source":"","destination":"/d","options":[],"uidMappings":[],"gidMappings":[{"containerID":0,"hostID":1000,"size":1}]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<Spec>(c.input), c.written) << c.input;
}

TEST(Spec, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // The first three inputs tell the kinds apart for one required member: absent gives keyNotFound,
  // null gives valueNotFound and a number gives typeMismatch. A wrong top-level type has an empty
  // path, as no key has been entered yet. Hooks are stricter than mounts: a hooks object must name
  // its lists, and each hook needs both args and env. The line breaks inside the raw strings fall
  // between JSON tokens, where whitespace has no effect.
  const Case cases[] = {
      {R"({})", Kind::keyNotFound, "ociVersion"},
      {R"({"ociVersion":null})", Kind::valueNotFound, "ociVersion"},
      {R"({"ociVersion":1})", Kind::typeMismatch, "ociVersion"},
      {R"([])", Kind::typeMismatch, ""},
      {R"({"ociVersion":"1","mounts":[{"type":"bind"}]})", Kind::keyNotFound, "mounts.Index 0.destination"},
      {R"({"ociVersion":"1","mounts":{}})", Kind::typeMismatch, "mounts"},
      {R"({"ociVersion":"1","root":{"readonly":true}})", Kind::keyNotFound, "root.path"},
      {R"({"ociVersion":"1","annotations":{"a":1}})", Kind::typeMismatch, "annotations.a"},
      {R"({"ociVersion":"1","hooks":{"prestart":[]}})", Kind::keyNotFound, "hooks.createRuntime"},
      {R"({"ociVersion":"1","hooks":{"prestart":[{"path":"/h","env":[]}],"createRuntime":[],"createContainer":[],
          "startContainer":[],"poststart":[],"poststop":[]}})",
       Kind::keyNotFound, "hooks.prestart.Index 0.args"},
      {R"({"ociVersion":"1","hooks":{"prestart":[{"path":"/h","args":[]}],"createRuntime":[],"createContainer":[],
          "startContainer":[],"poststart":[],"poststop":[]}})",
       Kind::keyNotFound, "hooks.prestart.Index 0.env"},
      {R"({"ociVersion":"1","process":{"cwd":"/","user":{"uid":0,"gid":0},"args":[1]}})", Kind::typeMismatch,
       "process.args.Index 0"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(Spec, c.input, c.kind, c.path);
}

TEST(Hook, TimeoutValues) {
  struct Case {
    const char* input;
    const char* written;  // nullptr: reading fails with dataCorrupted at "timeout"
  };
  // Null means no timeout, so the key disappears, while 0 is a value of its own and is kept.
  // Negative numbers are accepted as they are. 1.5 is a number but not a whole one, hence
  // dataCorrupted and not typeMismatch.
  const Case cases[] = {
      {R"({"path":"/h","args":[],"env":[],"timeout":null})", R"({"path":"/h","args":[],"env":[]})"},
      {R"({"path":"/h","args":[],"env":[],"timeout":0})", R"({"path":"/h","args":[],"env":[],"timeout":0})"},
      {R"({"path":"/h","args":[],"env":[],"timeout":-1})",
       R"({"path":"/h","args":[],"env":[],"timeout":-1})"},
      {R"({"path":"/h","args":[],"env":[],"timeout":1.5})", nullptr},
  };
  for (const auto& c : cases) {
    // Each macro forms one complete statement, so the branches work without braces and the else
    // belongs to this if.
    if (c.written)
      EXPECT_EQ(rewritten<Hook>(c.input), c.written);
    else
      EXPECT_DECODING_FAILURE(Hook, c.input, Kind::dataCorrupted, "timeout");
  }
}

TEST(Hooks, AllSixListsAreWrittenWhenEmpty) {
  Hooks hooks;
  // The braces fill path, args, env and timeout in that order. Only the last list gets an entry,
  // so the other five must show up as [] in the output.
  hooks.poststop.push_back(Hook{"/bin/cleanup", {"cleanup", "-v"}, {"A=1"}, 5});
  EXPECT_EQ(JSONCoding::encode(hooks),
            R"({"prestart":[],"createRuntime":[],"createContainer":[],"startContainer":[],"poststart":[],)"
            R"("poststop":[{"path":"/bin/cleanup","args":["cleanup","-v"],"env":["A=1"],"timeout":5}]})");
}

TEST(Spec, FullDocumentSurvivesARoundTrip) {
  // The text has to follow the writer's own key order and contain every key that is always
  // written, such as the empty "selinuxLabel", because input and output are compared as they
  // stand. Optional members may be left out, as timeout is in the prestart hook. When a member is
  // added to one of these records, add it here at the position where the encoder writes it.
  const std::string full =
      R"({"ociVersion":"1.0.2-dev","hooks":{"prestart":[{"path":"/p","args":["p"],"env":["K=V"]}],)"
      R"("createRuntime":[],"createContainer":[],"startContainer":[],"poststart":[],"poststop":[]},)"
      R"("process":{"cwd":"/work","env":["PATH=/bin"],"consoleSize":{"height":24,"width":80},"selinuxLabel":"",)"
      R"("noNewPrivileges":true,"commandLine":"","oomScoreAdj":-500,"capabilities":{"bounding":[]},)"
      R"("apparmorProfile":"","user":{"uid":1000,"gid":1000,"umask":18,"additionalGids":[4,24],"username":"u"},)"
      R"("rlimits":[{"type":"RLIMIT_NOFILE","hard":1024,"soft":512}],"args":["sh"],"terminal":true},)"
      R"("hostname":"box","domainname":"example.org","mounts":[{"type":"proc","source":"proc",)"
      R"("destination":"/proc","options":["nosuid"]}],"annotations":{"a":"b"},"root":{"path":"rootfs",)"
      R"("readonly":true},"linux":{"uidMappings":[],"gidMappings":[],"sysctl":{"net.ipv4.ip_forward":"1"},)"
      R"("resources":{"devices":[{"allow":false,"type":"a","access":"rwm"}],"memory":{"limit":1073741824},)"
      R"("hugepageLimits":[],"unified":{}},"cgroupsPath":"/narvo/c1","namespaces":[{"type":"pid","path":""}],)"
      R"("devices":[{"path":"/dev/null","type":"c","major":1,"minor":3}],"seccomp":{"defaultAction":"SCMP_ACT_ERRNO",)"
      R"("defaultErrnoRet":1,"architectures":["SCMP_ARCH_X86_64"],"flags":[],"listenerPath":"",)"
      R"("listenerMetadata":"","syscalls":[{"names":["read"],"action":"SCMP_ACT_ALLOW","args":[]}]},)"
      R"("rootfsPropagation":"rprivate","maskedPaths":["/proc/kcore"],"readonlyPaths":["/proc/sys"],)"
      R"("mountLabel":"","personality":{"domain":"LINUX","flags":[]}}})";
  EXPECT_EQ(rewritten<Spec>(full), full);
}

TEST(RuntimeSpecVersion, CurrentIsOneZeroTwoDev) {
  // The suffix carries its own hyphen, so putting the parts together as major.minor.patch followed
  // by dev gives "1.0.2-dev" with no extra separator.
  const auto& v = RuntimeSpecVersion::current;
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.patch, 2);
  EXPECT_EQ(v.dev, "-dev");
}

}  // namespace
