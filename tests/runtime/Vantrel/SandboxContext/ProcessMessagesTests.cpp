/*
 * The process messages are held to exact bytes here, from creation through signals and resizing to
 * the exit status. Each row carries its own data, and the loops at the end hand the rows to
 * sandboxwire for encoding or decoding. The values are picked for the places where protobuf
 * encoding surprises: negative numbers, defaults that are written because they were set, empty
 * records and repeated fields. Requests made of nothing but two ids are built by one shared
 * template.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

// The four requests that only name a process share their fields but are
// distinct types; each must number them alike.
template <typename Request>
std::string addressed(const std::string& id, const std::string& containerID) {
  // Request can be any message with set_id and set_containerid. Every row that uses this helper
  // expects 0a 02 'p1' 12 02 'c1', so renumbering a field in one of the types breaks just that
  // type's row.
  Request m;
  m.set_id(id);
  m.set_containerid(containerID);
  return m.SerializeAsString();
}

TEST(ProcessMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"signal a process", "KillProcessRequest",
       [] {
         KillProcessRequest m;
         m.set_id("p1");
         m.set_containerid("c1");
         m.set_signal(15);
         return m.SerializeAsString();
       },
       R"(id: "p1" containerID: "c1" signal: 15)", "0a 02 'p1' 12 02 'c1' 18 0f"},
      {"resize without container", "ResizeProcessRequest",
       [] {
         ResizeProcessRequest m;
         m.set_id("p1");
         // In 18 18 20 50 the first 18 is the tag of field 3 and the second is the value 24; 20 is
         // the tag of field 4 and 50 is 80.
         m.set_rows(24);
         m.set_columns(80);
         return m.SerializeAsString();
       },
       R"(id: "p1" rows: 24 columns: 80)", "0a 02 'p1' 18 18 20 50"},
      {"resize with an empty container id, still written", "ResizeProcessRequest",
       [] {
         ResizeProcessRequest m;
         m.set_id("p1");
         // Setting the id to an empty string adds 12 00, so a reader can tell it from the previous
         // row, where no container id was set.
         m.set_containerid("");
         m.set_rows(24);
         m.set_columns(80);
         return m.SerializeAsString();
       },
       R"(id: "p1" containerID: "" rows: 24 columns: 80)", "0a 02 'p1' 12 00 18 18 20 50"},
      {"create with the three stdio ports", "CreateProcessRequest",
       [] {
         CreateProcessRequest m;
         m.set_id("c1");
         m.set_containerid("c1");
         // 268435456 is 2 to the 28th and needs 29 bits, one more than four varint bytes hold, so
         // each port takes five bytes. The ports differ in their lowest bits, which come first:
         // 80, 81 and 82.
         m.set_stdin(268435456);
         m.set_stdout(268435457);
         m.set_stderr(268435458);
         m.set_configuration("{}");
         return m.SerializeAsString();
       },
       R"(id: "c1" containerID: "c1" stdin: 268435456 stdout: 268435457 stderr: 268435458 configuration: "{}")",
       "0a 02 'c1' 12 02 'c1' 18 80 80 80 80 01 20 81 80 80 80 01 28 82 80 80 80 01 3a 02 '{}'"},
      {"create with port 0, a runtime path and empty options, all written", "CreateProcessRequest",
       [] {
         CreateProcessRequest m;
         m.set_id("p");
         // Port 0 and the empty options are written as 18 00 and 42 00 because both fields track
         // presence. The container id and the configuration are not set and leave no trace.
         m.set_stdin(0);
         m.set_ociruntimepath("/usr/bin/runc");
         m.set_options("");
         return m.SerializeAsString();
       },
       R"(id: "p" stdin: 0 ociRuntimePath: "/usr/bin/runc" options: "")",
       "0a 01 'p' 18 00 32 0d '/usr/bin/runc' 42 00"},
      {"create for a terminal: no stderr port", "CreateProcessRequest",
       [] {
         CreateProcessRequest m;
         m.set_id("p");
         m.set_containerid("c");
         // Only two ports are set, so field 5 (tag 28) is missing altogether instead of being
         // written as 0.
         m.set_stdin(5);
         m.set_stdout(6);
         return m.SerializeAsString();
       },
       R"(id: "p" containerID: "c" stdin: 5 stdout: 6)", "0a 01 'p' 12 01 'c' 18 05 20 06"},
      {"wait", "WaitProcessRequest", [] { return addressed<WaitProcessRequest>("p1", "c1"); },
       R"(id: "p1" containerID: "c1")", "0a 02 'p1' 12 02 'c1'"},
      {"delete", "DeleteProcessRequest", [] { return addressed<DeleteProcessRequest>("p1", "c1"); },
       R"(id: "p1" containerID: "c1")", "0a 02 'p1' 12 02 'c1'"},
      {"start", "StartProcessRequest", [] { return addressed<StartProcessRequest>("p1", "c1"); },
       R"(id: "p1" containerID: "c1")", "0a 02 'p1' 12 02 'c1'"},
      {"close stdin", "CloseProcessStdinRequest",
       [] { return addressed<CloseProcessStdinRequest>("p1", "c1"); }, R"(id: "p1" containerID: "c1")",
       "0a 02 'p1' 12 02 'c1'"},
      {"exit 0 without a time: nothing written", "WaitProcessResponse",
       [] { return WaitProcessResponse().SerializeAsString(); }, "", ""},
      {"exit -1: a ten-byte varint", "WaitProcessResponse",
       [] {
         WaitProcessResponse m;
         // A negative int32 is sign-extended to 64 bits before it is encoded, so even -1 takes the
         // full ten bytes.
         m.set_exitcode(-1);
         return m.SerializeAsString();
       },
       "exitCode: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
      {"exit 137", "WaitProcessResponse",
       [] {
         WaitProcessResponse m;
         // 137 is 128 + 9, giving 89 (9 with the continuation bit) and then 01.
         m.set_exitcode(137);
         return m.SerializeAsString();
       },
       "exitCode: 137", "08 89 01"},
      {"exited a minute after the epoch", "WaitProcessResponse",
       [] {
         WaitProcessResponse m;
         m.mutable_exited_at()->set_seconds(60);
         return m.SerializeAsString();
       },
       "exited_at { seconds: 60 }", "12 02 08 3c"},
      {"exited at the epoch, set: written empty", "WaitProcessResponse",
       [] {
         WaitProcessResponse m;
         // The call alone marks the time as present. Its seconds and nanos are both 0 and are left
         // out, so only the empty record 12 00 remains.
         m.mutable_exited_at();
         return m.SerializeAsString();
       },
       "exited_at { }", "12 00"},
      {"a time before the epoch", "WaitProcessResponse",
       [] {
         WaitProcessResponse m;
         // Both calls reach the same record, the first creating it. The seconds take 11 bytes with
         // their tag and the nanos 3, which gives the length 14 (0e).
         m.mutable_exited_at()->set_seconds(-2);
         m.mutable_exited_at()->set_nanos(500);
         return m.SerializeAsString();
       },
       "exited_at { seconds: -2 nanos: 500 }", "12 0e 08 fe ff ff ff ff ff ff ff ff 01 10 f4 03"},
      {"pid", "StartProcessResponse",
       [] {
         StartProcessResponse m;
         m.set_pid(1);
         return m.SerializeAsString();
       },
       "pid: 1", "08 01"},
      {"negative kill result", "KillProcessResponse",
       [] {
         KillProcessResponse m;
         m.set_result(-15);
         return m.SerializeAsString();
       },
       "result: -15", "08 f1 ff ff ff ff ff ff ff ff 01"},
      {"stdio with port 0 set", "Stdio",
       [] {
         Stdio m;
         m.set_stdinport(0);
         return m.SerializeAsString();
       },
       "stdinPort: 0", "08 00"},
      {"stdio with signed ports", "Stdio",
       [] {
         Stdio m;
         // The ports are signed, so -1 is sign-extended to ten bytes as exit codes are. The unset
         // stdin port leaves out field 1.
         m.set_stdoutport(-1);
         m.set_stderrport(2);
         return m.SerializeAsString();
       },
       "stdoutPort: -1 stderrPort: 2", "10 ff ff ff ff ff ff ff ff ff 01 18 02"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

TEST(ProcessMessages, DecodeAsProtocDoes) {
  // A field met twice is treated by its kind: the two exit times are records and merge into
  // seconds 60 and nanos 5, whereas the second id replaces the first. The configuration accepts ff
  // 00 because bytes fields, unlike strings, are not checked for UTF-8; the text form shows it in
  // octal as \377\000. Responses without fields keep unknown data of varint and length-delimited
  // types.
  const std::vector<DecodeCase> cases = {
      {"no pid reads as 0", "StartProcessResponse", "", "", ""},
      {"a field-less response keeps what it is sent", "CreateProcessResponse", "08 05 12 01 'a'",
       R"(1: 5 2: "a")", "08 05 12 01 'a'"},
      {"the same for resize", "ResizeProcessResponse", "08 05", "1: 5", "08 05"},
      {"the same for delete", "DeleteProcessResponse", "1a 00", "3: \"\"", "1a 00"},
      {"the same for close stdin", "CloseProcessStdinResponse", "28 01", "5: 1", "28 01"},
      {"an exit time met twice is merged", "WaitProcessResponse", "12 02 08 3c 12 02 10 05",
       "exited_at { seconds: 60 nanos: 5 }", "12 04 08 3c 10 05"},
      {"the configuration is bytes, not text: any bytes pass", "CreateProcessRequest", "3a 02 ff 00",
       R"(configuration: "\377\000")", "3a 02 ff 00"},
      {"an id met twice keeps the last", "KillProcessRequest", "0a 01 'a' 18 09 0a 01 'b'",
       R"(id: "b" signal: 9)", "0a 01 'b' 18 09"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
