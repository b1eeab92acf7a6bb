/*
 * Pins the wire format of the file messages: mount, unmount, mkdir, write and stat. The encoding
 * cases build a message through its setters and compare the result with a text form and with exact
 * bytes; the decoding cases go the other way and then write the message again. In the bytes, a tag
 * is the field number times 8 plus the wire type, so 0a is field 1 and 12 is field 2, both with a
 * length after them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

TEST(FileMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"tmpfs without options", "MountRequest",
       [] {
         MountRequest m;
         m.set_type("tmpfs");
         m.set_source("tmpfs");
         m.set_destination("/tmp");
         return m.SerializeAsString();
       },
       R"(type: "tmpfs" source: "tmpfs" destination: "/tmp")", "0a 05 'tmpfs' 12 05 'tmpfs' 1a 04 '/tmp'"},
      {"options one record each, in order", "MountRequest",
       [] {
         MountRequest m;
         m.set_type("devpts");
         m.set_source("devpts");
         m.set_destination("/dev/pts");
         // Each option becomes a record of its own under tag 22, in the order of the add calls;
         // the order is part of the expected bytes.
         for (auto option : {"gid=5", "mode=620", "ptmxmode=666"}) m.add_options(option);
         return m.SerializeAsString();
       },
       R"(type: "devpts" source: "devpts" destination: "/dev/pts"
          options: "gid=5" options: "mode=620" options: "ptmxmode=666")",
       "0a 06 'devpts' 12 06 'devpts' 1a 08 '/dev/pts' 22 05 'gid=5' 22 08 'mode=620' 22 0c 'ptmxmode=666'"},
      {"duplicate options kept", "MountRequest",
       [] {
         MountRequest m;
         // A repeated field is a list and not a set, so the same option twice gives two records.
         m.add_options("ro");
         m.add_options("ro");
         return m.SerializeAsString();
       },
       R"(options: "ro" options: "ro")", "22 02 'ro' 22 02 'ro'"},
      {"unmount with flags 0: the path alone", "UmountRequest",
       [] {
         UmountRequest m;
         // The flags are left at 0 and take no bytes, so a receiver cannot tell a missing flags
         // value from an explicit 0.
         m.set_path("/run/container/c1/rootfs");
         return m.SerializeAsString();
       },
       R"(path: "/run/container/c1/rootfs")", "0a 18 '/run/container/c1/rootfs'"},
      {"unmount with flags", "UmountRequest",
       [] {
         UmountRequest m;
         m.set_path("/x");
         m.set_flags(2);
         return m.SerializeAsString();
       },
       R"(path: "/x" flags: 2)", "0a 02 '/x' 10 02"},
      {"directory with defaults: the path alone", "MkdirRequest",
       [] {
         MkdirRequest m;
         m.set_path("/d");
         return m.SerializeAsString();
       },
       R"(path: "/d")", "0a 02 '/d'"},
      {"directory with parents, 0755", "MkdirRequest",
       [] {
         MkdirRequest m;
         m.set_path("/d");
         m.set_all(true);
         // Octal 0755 is 493, or 3 * 128 + 109, hence ed 03 after the tag 18.
         m.set_perms(0755);
         return m.SerializeAsString();
       },
       R"(path: "/d" all: true perms: 493)", "0a 02 '/d' 10 01 18 ed 03"},
      {"flags set but all false: an empty record", "WriteFileRequest",
       [] {
         WriteFileRequest m;
         m.set_path("/f");
         // The bare call matters: it makes the submessage present although nothing in it is set.
         // It is written as 22 00, a record of length zero, and so differs from a write without
         // flags.
         m.mutable_flags();
         return m.SerializeAsString();
       },
       R"(path: "/f" flags { })", "0a 02 '/f' 22 00"},
      {"data, mode and every flag", "WriteFileRequest",
       [] {
         WriteFileRequest m;
         m.set_path("/f");
         m.set_data("hi");
         m.set_mode(0644);
         // The three flags take two bytes each, so the nested record has the length 06.
         m.mutable_flags()->set_create_parent_dirs(true);
         m.mutable_flags()->set_append(true);
         m.mutable_flags()->set_create_if_missing(true);
         return m.SerializeAsString();
       },
       R"(path: "/f" data: "hi" mode: 420 flags { create_parent_dirs: true append: true create_if_missing: true })",
       "0a 02 '/f' 12 02 'hi' 18 a4 03 22 06 08 01 10 01 18 01"},
      {"one flag alone", "WriteFileRequest.WriteFileFlags",
       [] {
         // The nested type is addressed by its dotted name in the case and encoded alone, without
         // the tag and length it has inside a request.
         WriteFileRequest::WriteFileFlags m;
         m.set_append(true);
         return m.SerializeAsString();
       },
       "append: true", "10 01"},
      {"status request", "StatRequest",
       [] {
         StatRequest m;
         m.set_path("/f");
         return m.SerializeAsString();
       },
       R"(path: "/f")", "0a 02 '/f'"},
      {"every member, each its own field number", "Stat",
       [] {
         Stat m;
         // The first ten members each hold their own field number, so a swapped pair would change
         // the bytes. The tags climb by 8 from 08 to 50.
         m.set_dev(1);
         m.set_ino(2);
         m.set_mode(3);
         m.set_nlink(4);
         m.set_uid(5);
         m.set_gid(6);
         m.set_rdev(7);
         m.set_size(8);
         m.set_blksize(9);
         m.set_blocks(10);
         // The times are submessages: tag 5a is field 11, 02 its length, and 08 0b the seconds.
         // The three times set seconds, nanos and both, which covers each part alone and together.
         m.mutable_atime()->set_seconds(11);
         m.mutable_mtime()->set_nanos(12);
         m.mutable_ctime()->set_seconds(13);
         m.mutable_ctime()->set_nanos(13);
         return m.SerializeAsString();
       },
       "dev: 1 ino: 2 mode: 3 nlink: 4 uid: 5 gid: 6 rdev: 7 size: 8 blksize: 9 blocks: 10 "
       "atime { seconds: 11 } mtime { nanos: 12 } ctime { seconds: 13 nanos: 13 }",
       "08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 48 09 50 0a 5a 02 08 0b 62 02 10 0c 6a 04 08 0d 10 "
       "0d"},
      {"negative size: a ten-byte varint", "Stat",
       [] {
         Stat m;
         // A negative number is encoded as its 64-bit two's complement. Nine bytes carry 63 bits
         // and the tenth the last one, which makes this the longest varint.
         m.set_size(-1);
         return m.SerializeAsString();
       },
       "size: -1", "40 ff ff ff ff ff ff ff ff ff 01"},
      {"widest unsigned members", "Stat",
       [] {
         Stat m;
         // Thirty-two set bits need five bytes: four of ff for 28 of them, then 0f for the other
         // four.
         m.set_mode(0xffffffffu);
         // Set after the mode but written before it, because the output follows the field numbers
         // and not the order of the setters.
         m.set_dev(0xffffffffffffffffull);
         return m.SerializeAsString();
       },
       "dev: 18446744073709551615 mode: 4294967295", "08 ff ff ff ff ff ff ff ff ff 01 18 ff ff ff ff 0f"},
      {"an empty status with an error", "StatResponse",
       [] {
         StatResponse m;
         // An empty stat is still present and encoded as 0a 00, next to an error; having one does
         // not exclude the other.
         m.mutable_stat();
         m.set_error("gone");
         return m.SerializeAsString();
       },
       R"(stat { } error: "gone")", "0a 00 12 04 'gone'"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

TEST(FileMessages, DecodeAsProtocDoes) {
  // Responses without fields keep unknown ones and write them back, even 18 00, whose zero a known
  // plain field would drop. In the last case two records of the same submessage are merged: dev
  // from the first and ino from the second end up in one record of four bytes.
  const std::vector<DecodeCase> cases = {
      {"a write without flags leaves them unset", "WriteFileRequest", "0a 02 '/f'", R"(path: "/f")",
       "0a 02 '/f'"},
      {"a field-less response keeps what it is sent", "MountResponse", "08 05", "1: 5", "08 05"},
      {"the same for unmount", "UmountResponse", "0a 01 'x'", R"(1: "x")", "0a 01 'x'"},
      {"the same for mkdir", "MkdirResponse", "10 01", "2: 1", "10 01"},
      {"the same for write", "WriteFileResponse", "18 00", "3: 0", "18 00"},
      {"a status met twice is merged", "StatResponse", "0a 02 08 01 0a 02 10 02", "stat { dev: 1 ino: 2 }",
       "0a 04 08 01 10 02"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
