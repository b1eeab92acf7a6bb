/*
 * Tables of cases pin how the filesystem operation messages look on the wire. An encode case pairs
 * a lambda that builds and serializes a message with its protobuf text form and expected bytes; a
 * decode case gives input bytes, the text they read as and the bytes they are written back as. The
 * loop closing each test hands the rows to the sandboxwire checks. Much of the data concerns the
 * choice between trim, freeze and thaw, of which a request holds at most one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using sandboxwire::DecodeCase;
using sandboxwire::EncodeCase;

TEST(FilesystemOperationMessages, EncodeAsProtocDoes) {
  const std::vector<EncodeCase> cases = {
      {"trim once", "FilesystemOperationRequest",
       [] {
         // The mutable_ calls matter for their side effect: they mark an empty record as present.
         // The empty schedule takes two bytes, 0a 00, so trim becomes 12 02 0a 00.
         FilesystemOperationRequest m;
         m.set_path("/");
         m.mutable_trim()->mutable_one_shot();
         return m.SerializeAsString();
       },
       R"(path: "/" trim { one_shot { } })", "0a 01 '/' 12 02 0a 00"},
      {"freeze", "FilesystemOperationRequest",
       [] {
         FilesystemOperationRequest m;
         m.set_path("/");
         m.mutable_freeze();
         return m.SerializeAsString();
       },
       R"(path: "/" freeze { })", "0a 01 '/' 1a 00"},
      {"thaw", "FilesystemOperationRequest",
       [] {
         FilesystemOperationRequest m;
         m.set_path("/");
         m.mutable_thaw();
         return m.SerializeAsString();
       },
       R"(path: "/" thaw { })", "0a 01 '/' 22 00"},
      {"choosing another operation drops the first", "FilesystemOperationRequest",
       [] {
         FilesystemOperationRequest m;
         m.set_path("/");
         m.mutable_trim()->mutable_one_shot();
         // Choosing freeze clears the trim set just before, so no 12 field is left in the output.
         m.mutable_freeze();
         return m.SerializeAsString();
       },
       R"(path: "/" freeze { })", "0a 01 '/' 1a 00"},
      {"no operation chosen", "FilesystemOperationRequest",
       [] {
         FilesystemOperationRequest m;
         m.set_path("/");
         return m.SerializeAsString();
       },
       R"(path: "/")", "0a 01 '/'"},
      {"trim result", "FilesystemOperationResponse",
       [] {
         FilesystemOperationResponse m;
         // 4096 is 32 * 128, so its varint is 80 20: seven zero bits with the continuation bit,
         // then 32.
         m.mutable_trim()->set_trimmed_bytes(4096);
         return m.SerializeAsString();
       },
       "trim { trimmed_bytes: 4096 }", "0a 03 08 80 20"},
      {"no result", "FilesystemOperationResponse",
       [] { return FilesystemOperationResponse().SerializeAsString(); }, "", ""},
      {"one-shot schedule chosen", "FiTrimParams",
       [] {
         FiTrimParams m;
         m.mutable_one_shot();
         return m.SerializeAsString();
       },
       "one_shot { }", "0a 00"},
      {"no schedule chosen", "FiTrimParams", [] { return FiTrimParams().SerializeAsString(); }, "", ""},
  };
  for (const auto& c : cases) sandboxwire::checkEncode(c);
}

TEST(FilesystemOperationMessages, DecodeAsProtocDoes) {
  // Input order decides between different members, while a repeated member is merged: 12 00 adds
  // an empty trim and the following 12 02 0a 00 puts the schedule into it.
  const std::vector<DecodeCase> cases = {
      {"trim then freeze: freeze wins", "FilesystemOperationRequest", "12 02 0a 00 1a 00", "freeze { }",
       "1a 00"},
      {"freeze then trim: trim wins", "FilesystemOperationRequest", "1a 00 12 02 0a 00",
       "trim { one_shot { } }", "12 02 0a 00"},
      {"trim met twice is merged", "FilesystemOperationRequest", "12 00 12 02 0a 00", "trim { one_shot { } }",
       "12 02 0a 00"},
      {"parameters keep what they are sent", "FiFreezeParams", "08 01", "1: 1", "08 01"},
      {"the same for thaw", "FiThawParams", "08 01", "1: 1", "08 01"},
      {"the same for the one-shot schedule", "FiTrimParams.OneShot", "10 02", "2: 2", "10 02"},
  };
  for (const auto& c : cases) sandboxwire::checkDecode(c);
}

}  // namespace
