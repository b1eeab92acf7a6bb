// Every runtime record, walked member by member: a full object is written
// back unchanged (key spellings and order), each required member fails the
// reading when it is missing or null, and every other member may be left out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/Spec.h"
#include "VantrelOCI/Runtime/State.h"

namespace {

using namespace VantrelOCI;
using JSONCoding::Json;
using recordtesting::Failure;
using recordtesting::Kind;

// One row of the walk. The two functions hide the C++ type of the record, so rows for unrelated
// types can sit in one vector and go through the same loops.
struct RecordCase {
  const char* record;
  // Gives the failure that reading the text ends in, or an empty optional if it reads.
  std::function<std::optional<Failure>(const std::string&)> failureOf;
  std::function<std::string(const std::string&)> rewrite;
  // Must be compact JSON with the members in the order they are written, because it is compared
  // character by character. It should hold the optional members too: the walk tries only the keys
  // found here, so a member left out is never tested.
  std::string fullObject;
  // Names top-level members only. What a nested record requires is stated in that record's own
  // row.
  std::vector<std::string> required;
};

// T appears in no parameter, so it cannot be deduced and each call has to name it, as in
// recordCase<Root>(...). From there on the type lives only inside the two lambdas.
template <class T>
RecordCase recordCase(const char* record, std::string fullObject, std::vector<std::string> required) {
  return {record, [](const std::string& text) { return recordtesting::decodingFailure<T>(text); },
          [](const std::string& text) { return recordtesting::rewritten<T>(text); }, std::move(fullObject),
          std::move(required)};
}

// Builds the table anew on each call; both tests walk the whole of it, so a record added here is
// covered by both. Whoever adds a member to a record must extend its full object, and also the
// required list if the member has to be present.
std::vector<RecordCase> allRecords() {
  // Used twice: as the full object of the State row, and as the nested "state" member that
  // completes the ContainerProcessState row.
  const std::string state =
      R"({"ociVersion":"1","id":"c","status":"running","pid":1,"bundle":"/b","annotations":{}})";
  // The last argument of each row is the rule to keep in mind when changing a record. Equal names
  // do not mean equal rules: args and env are required in a Hook but may be left out of a Process,
  // and of a Mount only destination is required. An empty list, as for LinuxCapabilities, Linux,
  // LinuxMemory and LinuxRdma, means that {} reads.
  return {
      recordCase<Spec>(
          "Spec",
          R"({"ociVersion":"1","hooks":{"prestart":[],"createRuntime":[],"createContainer":[],)"
          R"("startContainer":[],"poststart":[],"poststop":[]},"process":{"cwd":"/","env":[],)"
          R"("selinuxLabel":"","noNewPrivileges":false,"commandLine":"","apparmorProfile":"",)"
          R"("user":{"uid":0,"gid":0,"additionalGids":[],"username":""},"rlimits":[],"args":[],)"
          R"("terminal":false},"hostname":"h","domainname":"d","mounts":[],"annotations":{},)"
          R"("root":{"path":"r","readonly":false},"linux":{"uidMappings":[],"gidMappings":[],)"
          R"("cgroupsPath":"","namespaces":[],"devices":[],"rootfsPropagation":"","maskedPaths":[],)"
          R"("readonlyPaths":[],"mountLabel":""}})",
          {"ociVersion"}),
      recordCase<Root>("Root", R"({"path":"rootfs","readonly":true})", {"path"}),
      recordCase<Mount>(
          "Mount",
          R"({"type":"bind","source":"/s","destination":"/d","options":["ro"],"uidMappings":[],)"
          R"("gidMappings":[{"containerID":0,"hostID":1,"size":2}]})",
          {"destination"}),
      recordCase<Hook>("Hook", R"({"path":"/h","args":["h"],"env":["A=1"],"timeout":3})",
                       {"path", "args", "env"}),
      recordCase<Hooks>(
          "Hooks",
          R"({"prestart":[],"createRuntime":[],"createContainer":[],"startContainer":[],)"
          R"("poststart":[],"poststop":[]})",
          {"prestart", "createRuntime", "createContainer", "startContainer", "poststart", "poststop"}),
      recordCase<Process>(
          "Process",
          R"({"cwd":"/","env":["A=1"],"consoleSize":{"height":1,"width":2},"selinuxLabel":"s",)"
          R"("noNewPrivileges":true,"commandLine":"c","oomScoreAdj":-1,"capabilities":{},)"
          R"("apparmorProfile":"a","user":{"uid":0,"gid":0,"additionalGids":[],"username":""},)"
          R"("rlimits":[],"args":["sh"],"terminal":true})",
          {"cwd", "user"}),
      recordCase<User>("User", R"({"uid":1,"gid":2,"umask":18,"additionalGids":[3],"username":"u"})",
                       {"uid", "gid"}),
      recordCase<Box>("Box", R"({"height":24,"width":80})", {"height", "width"}),
      recordCase<POSIXRlimit>("POSIXRlimit", R"({"type":"RLIMIT_NOFILE","hard":2,"soft":1})",
                              {"type", "hard", "soft"}),
      recordCase<LinuxCapabilities>(
          "LinuxCapabilities",
          R"({"bounding":["CAP_KILL"],"effective":[],"inheritable":[],"permitted":[],"ambient":[]})", {}),
      recordCase<Linux>(
          "Linux",
          R"({"uidMappings":[],"gidMappings":[],"sysctl":{},"resources":{"devices":[],)"
          R"("hugepageLimits":[]},"cgroupsPath":"/c","namespaces":[],"devices":[],)"
          R"("seccomp":{"defaultAction":"SCMP_ACT_ALLOW","architectures":[],"flags":[],)"
          R"("listenerPath":"","listenerMetadata":"","syscalls":[]},"rootfsPropagation":"slave",)"
          R"("maskedPaths":[],"readonlyPaths":[],"mountLabel":"m","personality":{"domain":"LINUX",)"
          R"("flags":[]}})",
          {}),
      recordCase<LinuxNamespace>("LinuxNamespace", R"({"type":"uts","path":""})", {"type", "path"}),
      recordCase<LinuxIDMapping>("LinuxIDMapping", R"({"containerID":0,"hostID":1000,"size":1})",
                                 {"containerID", "hostID", "size"}),
      recordCase<LinuxPersonality>("LinuxPersonality", R"({"domain":"LINUX","flags":[]})",
                                   {"domain", "flags"}),
      recordCase<LinuxResources>(
          "LinuxResources",
          R"({"devices":[],"memory":{},"cpu":{"cpus":"","mems":""},"pids":{"limit":1},)"
          R"("blockIO":{"weightDevice":[],"throttleReadBpsDevice":[],)"
          R"("throttleWriteBpsDevice":[],"throttleReadIOPSDevice":[],)"
          R"("throttleWriteIOPSDevice":[]},"hugepageLimits":[],"network":{"priorities":[]},)"
          R"("rdma":{},"unified":{}})",
          {"devices", "hugepageLimits"}),
      recordCase<LinuxMemory>(
          "LinuxMemory",
          R"({"limit":1,"reservation":2,"swap":3,"kernel":4,"kernelTCP":5,"swappiness":6,)"
          R"("disableOOMKiller":true,"useHierarchy":false,"checkBeforeUpdate":true})",
          {}),
      recordCase<LinuxCPU>("LinuxCPU",
                           R"({"shares":1024,"quota":-1,"burst":0,"period":100000,"realtimeRuntime":1,)"
                           R"("realtimePeriod":2,"cpus":"0-1","mems":"0","idle":0})",
                           {"cpus", "mems"}),
      recordCase<LinuxPids>("LinuxPids", R"({"limit":100})", {"limit"}),
      recordCase<LinuxBlockIO>("LinuxBlockIO",
                               R"({"weight":10,"leafWeight":20,"weightDevice":[],"throttleReadBpsDevice":[],)"
                               R"("throttleWriteBpsDevice":[],"throttleReadIOPSDevice":[],)"
                               R"("throttleWriteIOPSDevice":[]})",
                               {"weightDevice", "throttleReadBpsDevice", "throttleWriteBpsDevice",
                                "throttleReadIOPSDevice", "throttleWriteIOPSDevice"}),
      recordCase<LinuxBlockIODevice>("LinuxBlockIODevice", R"({"major":8,"minor":0})", {"major", "minor"}),
      recordCase<LinuxWeightDevice>("LinuxWeightDevice", R"({"major":8,"minor":0,"weight":1,"leafWeight":2})",
                                    {"major", "minor"}),
      recordCase<LinuxThrottleDevice>("LinuxThrottleDevice", R"({"major":8,"minor":0,"rate":5})",
                                      {"major", "minor", "rate"}),
      recordCase<LinuxHugepageLimit>("LinuxHugepageLimit", R"({"pagesize":"1GB","limit":0})",
                                     {"pagesize", "limit"}),
      recordCase<LinuxNetwork>("LinuxNetwork", R"({"classID":1,"priorities":[{"name":"eth0","priority":2}]})",
                               {"priorities"}),
      recordCase<LinuxInterfacePriority>("LinuxInterfacePriority", R"({"name":"eth0","priority":2})",
                                         {"name", "priority"}),
      recordCase<LinuxRdma>("LinuxRdma", R"({"hcsHandles":1,"hcaObjects":2})", {}),
      recordCase<LinuxDevice>(
          "LinuxDevice",
          R"({"path":"/dev/zero","type":"c","major":1,"minor":5,"fileMode":438,"uid":0,"gid":0})",
          {"path", "type", "major", "minor"}),
      recordCase<LinuxDeviceCgroup>("LinuxDeviceCgroup",
                                    R"({"allow":true,"type":"c","major":1,"minor":5,"access":"rwm"})",
                                    {"allow", "type"}),
      recordCase<LinuxSeccomp>(
          "LinuxSeccomp",
          R"({"defaultAction":"SCMP_ACT_ERRNO","defaultErrnoRet":1,"architectures":[],)"
          R"("flags":[],"listenerPath":"","listenerMetadata":"","syscalls":[]})",
          {"defaultAction", "architectures", "flags", "listenerPath", "listenerMetadata", "syscalls"}),
      recordCase<LinuxSyscall>("LinuxSyscall",
                               R"({"names":["read"],"action":"SCMP_ACT_ALLOW","errnoRet":0,"args":[]})",
                               {"names", "action", "args"}),
      recordCase<LinuxSeccompArg>("LinuxSeccompArg",
                                  R"({"index":0,"value":1,"valueTwo":2,"op":"SCMP_CMP_EQ"})",
                                  {"index", "value", "valueTwo", "op"}),
      recordCase<State>("State", state, {"ociVersion", "id", "status", "pid", "bundle"}),
      recordCase<ContainerProcessState>(
          "ContainerProcessState",
          R"({"ociVersion":"1","fds":["seccompFd"],"pid":2,"metadata":"m","state":)" + state + "}",
          {"ociVersion", "fds", "pid", "metadata", "state"}),
  };
}

TEST(RecordPresence, FullObjectsAreWrittenBackUnchanged) {
  // A member that is read but not written, written under another spelling or moved in the order
  // changes the text and fails here. Nested objects are part of the text, so the Spec row also
  // depends on how Process, Root, Hooks and Linux are written.
  for (const auto& c : allRecords()) EXPECT_EQ(c.rewrite(c.fullObject), c.fullObject) << c.record;
}

// Tries every member of a full object twice, once removed and once null. For Root, with path and
// readonly, that makes four readings: without path it must fail as keyNotFound, with path null as
// valueNotFound, and both readings that touch readonly must succeed.
TEST(RecordPresence, RequiredMembersFailWhenMissingOrNullAndOthersMayBeLeftOut) {
  for (const auto& c : allRecords()) {
    Json full = JSONCoding::parse(c.fullObject);
    // The loop runs over full, which is never changed; the edits below go to copies, so the
    // iterator stays valid.
    for (auto it = full.begin(); it != full.end(); ++it) {
      const std::string key = it.key();
      bool required = std::find(c.required.begin(), c.required.end(), key) != c.required.end();
      // A fresh copy for each member, so exactly one thing is wrong with the text and a failure
      // can be blamed on this key alone.
      Json without = full;
      without.erase(key);
      Json withNull = full;
      // Assigning nullptr keeps the key and gives it the JSON value null, which is a different
      // case from erasing it.
      withNull[key] = nullptr;
      // The edited object is turned back into text because failureOf reads text.
      auto missing = c.failureOf(JSONCoding::write(without));
      auto null = c.failureOf(JSONCoding::write(withNull));
      // Covers optional members and those with a plain default alike: for both, null has to be as
      // acceptable as absence.
      if (!required) {
        EXPECT_FALSE(missing) << c.record << " without " << key;
        EXPECT_FALSE(null) << c.record << " with " << key << " null";
        // The checks below look inside the failures, and an optional member has none, so it must
        // not get that far.
        continue;
      }
      // ASSERT and not EXPECT, because the next lines dereference the failure. It also ends the
      // whole test, so after one required member that reads without error the remaining members
      // and records are not tried.
      ASSERT_TRUE(missing) << c.record << " read without " << key;
      EXPECT_EQ(missing->kind, Kind::keyNotFound) << c.record << "." << key;
      // The member sits at the top of the record, so its path is the bare key.
      EXPECT_EQ(missing->path, key) << c.record;
      ASSERT_TRUE(null) << c.record << " read with " << key << " null";
      EXPECT_EQ(null->kind, Kind::valueNotFound) << c.record << "." << key;
      EXPECT_EQ(null->path, key) << c.record;
    }
    // Guards the table itself. A required name that is not in the full object would never come up
    // in the loop above, and its rule would go untested without notice.
    for (const auto& key : c.required) EXPECT_TRUE(full.contains(key)) << c.record << " case lacks " << key;
  }
}

}  // namespace
