/*
 * Pins the wire form of the messages for process signals, environment variables, kernel
 * parameters, the guest clock and emulator registration. Two tables drive the work: encode cases
 * build a message with the generated code, and decode cases start from bytes as a peer might send
 * them. The loop after a table hands its rows to checkEncode or checkDecode, which compare the
 * generated code and protoc with the literal bytes. The rows share no state, so one can be added
 * or moved without touching the others.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

// The registration of x86-64 programs, its magic and mask as the escaped texts
// binfmt_misc reads (the backslashes are characters of the text).
SetupEmulatorRequest x86Emulator() {
  // The offset is left unset on purpose: the expected bytes go from field 3 (1a) straight to field
  // 5 (2a), which shows that an unset offset leaves no trace on the wire.
  SetupEmulatorRequest m;
  m.set_binary_path("/run/rosetta/rosetta");
  m.set_name("x86_64");
  m.set_type("M");
  // In a raw string an escape such as \x02 stays four characters. The 20 magic bytes therefore
  // become 4 + 3 + 16 * 4 = 71 characters, the length 47 (hex) in the expected bytes. The mask has
  // 20 escapes, so 80 characters or 50 hex.
  m.set_magic(R"(\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00)");
  m.set_mask(R"(\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff)");
  m.set_flags("CF");
  return m;
}

TEST(SystemMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"kill every process: -1 as a ten-byte varint", "KillRequest",
       [] {
         KillRequest m;
         // A negative number is sign-extended to 64 bits before it is written, so -1 takes nine ff
         // bytes and a final 01. The next tag, 18, is field 3: the signal does not follow the pid
         // directly in numbering.
         m.set_pid(-1);
         m.set_signal(9);
         return m.SerializeAsString();
       },
       "pid: -1 signal: 9", "08 ff ff ff ff ff ff ff ff ff 01 18 09"},
      {"kill result", "KillResponse",
       [] {
         KillResponse m;
         m.set_result(3);
         return m.SerializeAsString();
       },
       "result: 3", "08 03"},
      {"set a variable to the empty value: written", "SetenvRequest",
       [] {
         SetenvRequest m;
         m.set_key("PATH");
         // Setting the empty string still marks the field as present, which writes 12 00. The
         // following case never calls set_value and writes nothing, so the two requests stay
         // distinguishable.
         m.set_value("");
         return m.SerializeAsString();
       },
       R"(key: "PATH" value: "")", "0a 04 'PATH' 12 00"},
      {"no value", "SetenvRequest",
       [] {
         SetenvRequest m;
         m.set_key("PATH");
         return m.SerializeAsString();
       },
       R"(key: "PATH")", "0a 04 'PATH'"},
      {"the search path of a fresh guest", "SetenvRequest",
       [] {
         SetenvRequest m;
         m.set_key("PATH");
         // The value is 60 characters long, hence the length byte 3c.
         m.set_value("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
         return m.SerializeAsString();
       },
       R"(key: "PATH" value: "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")",
       "0a 04 'PATH' 12 3c '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'"},
      {"read a variable", "GetenvRequest",
       [] {
         GetenvRequest m;
         m.set_key("HOME");
         return m.SerializeAsString();
       },
       R"(key: "HOME")", "0a 04 'HOME'"},
      {"an empty value, present", "GetenvResponse",
       [] {
         GetenvResponse m;
         m.set_value("");
         return m.SerializeAsString();
       },
       R"(value: "")", "0a 00"},
      {"one kernel parameter", "SysctlRequest",
       [] {
         // A map travels as a repeated entry message with the key in field 1 and the value in
         // field 2. The entry here is 2 + 19 bytes of key and 2 + 1 of value, 24 or 18 hex. A
         // single entry keeps the expected bytes fixed, since protobuf promises no order for map
         // entries.
         SysctlRequest m;
         (*m.mutable_settings())["net.ipv4.ip_forward"] = "1";
         return m.SerializeAsString();
       },
       R"(settings { key: "net.ipv4.ip_forward" value: "1" })",
       "0a 18 0a 13 'net.ipv4.ip_forward' 12 01 '1'"},
      {"no kernel parameters", "SysctlRequest", [] { return SysctlRequest().SerializeAsString(); }, "", ""},
      {"clock at the epoch: nothing written", "SetTimeRequest",
       [] { return SetTimeRequest().SerializeAsString(); }, "", ""},
      {"a clock reading", "SetTimeRequest",
       [] {
         SetTimeRequest m;
         // Varints carry seven bits a byte, lowest group first. For 999999 that is 63 + 4 * 128 +
         // 61 * 16384, written bf 84 3d.
         m.set_sec(1700000000);
         m.set_usec(999999);
         return m.SerializeAsString();
       },
       "sec: 1700000000 usec: 999999", "08 80 e2 cf aa 06 10 bf 84 3d"},
      {"a clock before the epoch", "SetTimeRequest",
       [] {
         SetTimeRequest m;
         // The microseconds stay 0 and are not written, because this field does not track
         // presence: zero and unset look the same to the reader.
         m.set_sec(-1);
         return m.SerializeAsString();
       },
       "sec: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
      {"x86-64 registration: 192 bytes, no offset", "SetupEmulatorRequest",
       [] { return x86Emulator().SerializeAsString(); },
       R"(binary_path: "/run/rosetta/rosetta" name: "x86_64" type: "M"
          magic: "\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x3e\\x00"
          mask: "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff"
          flags: "CF")",
       R"(0a 14 '/run/rosetta/rosetta' 12 06 'x86_64' 1a 01 'M'
          2a 47 '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00'
          32 50 '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
          3a 02 'CF')"},
      {"every text its own field number", "SetupEmulatorRequest",
       [] {
         // A different digit in each field makes a swapped field number visible. The tags 0a, 12,
         // 1a, 22, 2a, 32 and 3a are fields 1 to 7 as length-delimited values, and this is the
         // case that covers the offset.
         SetupEmulatorRequest m;
         m.set_binary_path("1");
         m.set_name("2");
         m.set_type("3");
         m.set_offset("4");
         m.set_magic("5");
         m.set_mask("6");
         m.set_flags("7");
         return m.SerializeAsString();
       },
       R"(binary_path: "1" name: "2" type: "3" offset: "4" magic: "5" mask: "6" flags: "7")",
       "0a 01 '1' 12 01 '2' 1a 01 '3' 22 01 '4' 2a 01 '5' 32 01 '6' 3a 01 '7'"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
  // Tag and length take two bytes per field here, so the sum is 22 + 8 + 3 + 73 + 82 + 4 = 192.
  EXPECT_EQ(x86Emulator().ByteSizeLong(), 192u);
}

TEST(SystemMessages, DecodeAsProtocDoes) {
  // Unknown fields are stored apart from the known ones and written after them, which is why the
  // re-encoded bytes can differ from the input. A map entry is always written back with both its
  // key and its value, so an entry of 3 bytes lacking one of them grows to 5.
  const std::vector<DecodeCase> cases = {
      {"the unassigned field 2 is kept and written after the signal", "KillRequest",
       "08 ff ff ff ff ff ff ff ff ff 01 10 07 18 09", "pid: -1 signal: 9 2: 7",
       "08 ff ff ff ff ff ff ff ff ff 01 18 09 10 07"},
      {"no value: absent", "GetenvResponse", "", "", ""},
      {"a parameter met twice keeps the last value", "SysctlRequest",
       "0a 06 0a 01 'a' 12 01 '1' 0a 06 0a 01 'a' 12 01 '2'", R"(settings { key: "a" value: "2" })",
       "0a 06 0a 01 'a' 12 01 '2'", R"(settings { key: "a" value: "1" } settings { key: "a" value: "2" })"},
      {"an entry without its value stands for the empty value", "SysctlRequest", "0a 03 0a 01 'a'",
       R"(settings { key: "a" value: "" })", "0a 05 0a 01 'a' 12 00"},
      {"an entry without its key stands for the empty key", "SysctlRequest", "0a 03 12 01 '1'",
       R"(settings { key: "" value: "1" })", "0a 05 0a 00 12 01 '1'"},
      {"field-less messages keep what they are sent", "SyncRequest", "08 01", "1: 1", "08 01"},
      {"sync response", "SyncResponse", "12 00", R"(2: "")", "12 00"},
      {"setenv response", "SetenvResponse", "08 01", "1: 1", "08 01"},
      {"sysctl response", "SysctlResponse", "08 01", "1: 1", "08 01"},
      {"set-time response", "SetTimeResponse", "08 01", "1: 1", "08 01"},
      {"emulator response", "SetupEmulatorResponse", "08 01", "1: 1", "08 01"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
