/*
 * Compares the encoding of the copy messages with fixed bytes, and decodes bytes that use enum
 * numbers without a name. An encoding case holds a title, the message name, a function that builds
 * and serialises the message, its text form and the expected bytes, where quoted parts stand for
 * plain characters. A decoding case gives the input bytes, the text form and the bytes expected
 * when the message is written again.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

TEST(CopyMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"copy out of the guest", "CopyRequest",
       [] {
         CopyRequest m;
         m.set_direction(CopyRequest::COPY_OUT);
         m.set_path("/etc/hosts");
         // The number is 2 to the 28th. A varint carries seven bits a byte, so four bytes of 80
         // hold the 28 low zero bits and a fifth byte, 01, the top bit.
         m.set_vsock_port(268435456);
         return m.SerializeAsString();
       },
       R"(direction: COPY_OUT path: "/etc/hosts" vsock_port: 268435456)",
       "08 01 12 0a '/etc/hosts' 28 80 80 80 80 01"},
      {"copy in: the direction is not written", "CopyRequest",
       [] {
         CopyRequest m;
         // COPY_IN is the zero value, and a field without presence is not written at zero, so the
         // bytes begin with field 2.
         m.set_direction(CopyRequest::COPY_IN);
         m.set_path("/tmp");
         // Octal 0644 is 420, or 3 * 128 + 36, which gives the varint a4 03.
         m.set_mode(0644);
         m.set_create_parents(true);
         m.set_vsock_port(5);
         return m.SerializeAsString();
       },
       R"(path: "/tmp" mode: 420 create_parents: true vsock_port: 5)", "12 04 '/tmp' 18 a4 03 20 01 28 05"},
      {"copy in an archive", "CopyRequest",
       [] {
         CopyRequest m;
         m.set_path("/d");
         m.set_is_archive(true);
         return m.SerializeAsString();
       },
       R"(path: "/d" is_archive: true)", "12 02 '/d' 30 01"},
      {"metadata: the status is not written", "CopyResponse",
       [] {
         CopyResponse m;
         m.set_status(CopyResponse::METADATA);
         m.set_is_archive(true);
         // Two to the 20th leaves 14 zero bits in the first two bytes, then 64, written as 40.
         m.set_total_size(1048576);
         return m.SerializeAsString();
       },
       "is_archive: true total_size: 1048576", "10 01 18 80 80 40"},
      {"complete", "CopyResponse",
       [] {
         CopyResponse m;
         // COMPLETE is not zero, so unlike METADATA it appears in the bytes, as 08 01.
         m.set_status(CopyResponse::COMPLETE);
         return m.SerializeAsString();
       },
       "status: COMPLETE", "08 01"},
      {"complete with an error", "CopyResponse",
       [] {
         CopyResponse m;
         m.set_status(CopyResponse::COMPLETE);
         m.set_error("disk full");
         return m.SerializeAsString();
       },
       R"(status: COMPLETE error: "disk full")", "08 01 22 09 'disk full'"},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

TEST(CopyMessages, DecodeAsProtocDoes) {
  // The enums are open: 7 and 2 have no name, but they are kept as numbers and written back
  // unchanged. Empty input is valid and equals a message with all defaults.
  const std::vector<DecodeCase> cases = {
      {"nothing: a metadata report of an empty file", "CopyResponse", "", "", ""},
      {"an unnamed status is kept as its number", "CopyResponse", "08 07 22 01 'x'",
       R"(status: 7 error: "x")", "08 07 22 01 'x'"},
      {"an unnamed direction is kept as its number", "CopyRequest", "08 02", "direction: 2", "08 02"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
