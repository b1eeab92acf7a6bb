/*
 * Rules that hold across the whole schema are checked here, mostly by walking protobuf descriptors
 * instead of naming messages one at a time. schema() leads to the file descriptor, allMessages()
 * flattens it into a list, and schemaName() turns full names into the short ones that the expected
 * list and the sandboxwire helpers take. On top of that the tests compare the declared types with
 * a fixed list, round-trip empty messages, feed malformed bytes to both the generated parser and
 * protoc, and pin what counts as equal.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Vantrel/SandboxContext/SandboxContext.pb.h"
#include "WireCheck.h"

namespace {

using namespace com::veduv::vantrel::sandbox::v3;
using google::protobuf::Descriptor;
using google::protobuf::util::MessageDifferencer;

// MountRequest is just a way in: any message generated from the same schema would lead to the same
// file descriptor. The descriptor belongs to the protobuf runtime and lasts as long as the
// program, so handing out references and pointers into it is fine.
const google::protobuf::FileDescriptor& schema() {
  return *MountRequest::descriptor()->file();
}

// Messages with their nested messages, map entries left out: those belong to
// the map, not to the schema's types.
void collectMessages(const Descriptor& message, std::vector<const Descriptor*>& out) {
  // Protobuf generates a nested entry type for each map field, such as settings in SysctlRequest.
  // Without this return those types would appear in the name list and upset the message counts
  // below.
  if (message.options().map_entry()) return;
  // A message is added before its nested ones, so the result is in declaration order, parents
  // first. The pointers are borrowed and must not be deleted.
  out.push_back(&message);
  for (int i = 0; i < message.nested_type_count(); ++i) collectMessages(*message.nested_type(i), out);
}

std::vector<const Descriptor*> allMessages() {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < schema().message_type_count(); ++i) collectMessages(*schema().message_type(i), out);
  return out;
}

// Cuts a fixed number of characters, so the name must begin with the package. Nested types keep
// their parent: the full name of Direction in CopyRequest becomes "CopyRequest.Direction".
std::string schemaName(const std::string& fullName) {
  return fullName.substr(std::string("com.veduv.vantrel.sandbox.v3.").size());
}

TEST(MessageConventions, SchemaDeclaresEveryTypeOfTheProtocol) {
  EXPECT_EQ(schema().package(), "com.veduv.vantrel.sandbox.v3");
  EXPECT_EQ(schema().syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  std::vector<std::string> declared;
  for (const auto* message : allMessages()) declared.push_back(schemaName(message->full_name()));
  // Enums are not messages, so allMessages() does not find them and they are added by hand: one at
  // the top level and three nested in messages.
  declared.push_back(schemaName(StatCategory_descriptor()->full_name()));
  declared.push_back(schemaName(CopyRequest::Direction_descriptor()->full_name()));
  declared.push_back(schemaName(CopyResponse::Status_descriptor()->full_name()));
  declared.push_back(schemaName(ProxyVsockRequest::Action_descriptor()->full_name()));
  // This counts top-level enums only, which is why the answer is 1 although four enums were added
  // above.
  EXPECT_EQ(schema().enum_type_count(), 1);

  std::vector<std::string> expected = {
      "StatCategory", "ContainerStatisticsRequest", "ContainerStatisticsResponse", "ContainerStats",
      "ProcessStats", "MemoryStats", "CPUStats", "BlockIOStats", "BlockIOEntry", "NetworkStats",
      "MemoryEventStats",
      //
      "Stdio", "CreateProcessRequest", "CreateProcessResponse", "WaitProcessRequest", "WaitProcessResponse",
      "ResizeProcessRequest", "ResizeProcessResponse", "DeleteProcessRequest", "DeleteProcessResponse",
      "StartProcessRequest", "StartProcessResponse", "KillProcessRequest", "KillProcessResponse",
      "CloseProcessStdinRequest", "CloseProcessStdinResponse",
      //
      "MountRequest", "MountResponse", "UmountRequest", "UmountResponse", "MkdirRequest", "MkdirResponse",
      "WriteFileRequest", "WriteFileRequest.WriteFileFlags", "WriteFileResponse", "StatRequest", "Stat",
      "StatResponse",
      //
      "CopyRequest", "CopyRequest.Direction", "CopyResponse", "CopyResponse.Status",
      //
      "FiTrimParams", "FiTrimParams.OneShot", "FiFreezeParams", "FiThawParams", "FiTrimResult",
      "FilesystemOperationRequest", "FilesystemOperationResponse",
      //
      "ProxyVsockRequest", "ProxyVsockRequest.Action", "ProxyVsockResponse", "StopVsockProxyRequest",
      "StopVsockProxyResponse",
      //
      "SetupEmulatorRequest", "SetupEmulatorResponse", "SetTimeRequest", "SetTimeResponse", "SysctlRequest",
      "SysctlResponse", "SetenvRequest", "SetenvResponse", "GetenvRequest", "GetenvResponse", "SyncRequest",
      "SyncResponse", "KillRequest", "KillResponse",
      //
      "IpLinkSetRequest", "IpLinkSetResponse", "IpAddrAddRequest", "IpAddrAddResponse",
      "IpRouteAddLinkRequest", "IpRouteAddLinkResponse", "IpRouteAddDefaultRequest",
      "IpRouteAddDefaultResponse", "ConfigureDnsRequest", "ConfigureDnsResponse", "ConfigureHostsRequest",
      "ConfigureHostsRequest.HostsEntry", "ConfigureHostsResponse"};
  // 81 is the 77 messages that the next test counts plus the 4 enums. A new type needs its name in
  // the list and a change to the counts.
  ASSERT_EQ(expected.size(), 81u);
  // Sorting both sides makes the comparison independent of declaration order, while a missing,
  // extra or duplicated name still shows up as a difference.
  std::sort(declared.begin(), declared.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(declared, expected);
}

TEST(MessageConventions, DefaultsEncodeToNothingAndNothingDecodesToDefaults) {
  const auto messages = allMessages();
  // Stops the test if the walk finds a different number of messages; otherwise an empty walk would
  // let the loop pass without checking anything.
  ASSERT_EQ(messages.size(), 77u);
  int fieldless = 0;
  for (const auto* descriptor : messages) {
    SCOPED_TRACE(descriptor->full_name());
    if (descriptor->field_count() == 0) ++fieldless;
    auto message = sandboxwire::newMessage(schemaName(descriptor->full_name()));
    EXPECT_EQ(message->SerializeAsString(), "");
    auto decoded = sandboxwire::newMessage(schemaName(descriptor->full_name()));
    ASSERT_TRUE(decoded->ParseFromString(""));
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *message));
  }
  // Pins how many messages have no fields, so giving a field to one of them, or adding another
  // empty message, fails here until the number is updated.
  EXPECT_EQ(fieldless, 25);
}

TEST(MessageConventions, MalformedInputIsRefusedByUsAndByProtoc) {
  struct Case {
    std::string name;
    std::string type;
    std::string input;
  };
  // Each input breaks one rule. In 0a 04 0a 05 'ab' the outer record is complete with four bytes,
  // but the inner one claims five where two remain. A 64-bit varint needs ten bytes at most and
  // the long one has eleven. The low three bits of a tag are the wire type, so 0e and 0f are field
  // 1 with types 6 and 7. The byte ff cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"ends inside a field", "MountResponse", "08"},
      {"ends inside a varint", "KillRequest", "08 ff"},
      {"length past the end", "StatRequest", "0a 05 'ab'"},
      {"length past the end of its enclosing record", "ContainerStatisticsResponse", "0a 04 0a 05 'ab'"},
      {"varint longer than ten bytes", "KillRequest", "08 ff ff ff ff ff ff ff ff ff ff 01"},
      {"wire type 6", "MountResponse", "0e 00"},
      {"wire type 7", "MountResponse", "0f 00"},
      {"text that is not UTF-8", "StatRequest", "0a 01 ff"},
      {"text that is not UTF-8 in a nested record", "ConfigureHostsRequest", "12 03 0a 01 ff"},
      {"text that is not UTF-8 as a map key", "SysctlRequest", "0a 03 0a 01 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.name);
    const auto input = sandboxwire::bytes(c.input);
    EXPECT_FALSE(sandboxwire::newMessage(c.type)->ParseFromString(input));
    // The same bytes go to protoc, so a row passes only when both parsers refuse it.
    EXPECT_NE(sandboxwire::runProtoc("--decode", c.type, input).exitStatus, 0);
  }
}

TEST(MessageConventions, EqualityTellsPresenceUnknownFieldsAndTheChosenMember) {
  struct Case {
    std::string name;
    std::function<bool()> equal;
    bool expected;
  };
  // EXPECT_TRUE is needed here because the ASSERT macros return without a value, which a lambda
  // returning a message does not allow.
  const auto decoded = [](const std::string& input) {
    MountResponse m;
    EXPECT_TRUE(m.ParseFromString(sandboxwire::bytes(input)));
    return m;
  };
  // The rows that capture by reference use the decoded lambda above; they are called at the end of
  // this test, while it still exists.
  const std::vector<Case> cases = {
      {"a port set to 0 against none",
       [] {
         Stdio set;
         // The port tracks presence, so a 0 that was set differs from a port never set, though
         // both read as 0.
         set.set_stdinport(0);
         return MessageDifferencer::Equals(set, Stdio());
       },
       false},
      {"an empty address set against none",
       [] {
         IpAddrAddRequest set;
         set.set_ipv6address("");
         return MessageDifferencer::Equals(set, IpAddrAddRequest());
       },
       false},
      {"an empty record set against none",
       [] {
         ContainerStats set;
         set.mutable_process();
         return MessageDifferencer::Equals(set, ContainerStats());
       },
       false},
      {"unknown fields against none",
       [&] { return MessageDifferencer::Equals(decoded("08 05"), MountResponse()); }, false},
      {"the same unknown fields",
       [&] { return MessageDifferencer::Equals(decoded("08 05"), decoded("08 05")); }, true},
      {"other unknown fields", [&] { return MessageDifferencer::Equals(decoded("08 05"), decoded("08 06")); },
       false},
      {"a schedule chosen against none",
       [] {
         FiTrimParams chosen;
         chosen.mutable_one_shot();
         return MessageDifferencer::Equals(chosen, FiTrimParams());
       },
       false},
      {"different operations chosen",
       [] {
         FilesystemOperationRequest freeze, thaw;
         freeze.mutable_freeze();
         thaw.mutable_thaw();
         return MessageDifferencer::Equals(freeze, thaw);
       },
       false},
      {"list order matters",
       [] {
         MountRequest ab, ba;
         ab.add_options("a");
         ab.add_options("b");
         ba.add_options("b");
         ba.add_options("a");
         return MessageDifferencer::Equals(ab, ba);
       },
       false},
      {"map order does not",
       [] {
         SysctlRequest ab, ba;
         (*ab.mutable_settings())["a"] = "1";
         (*ab.mutable_settings())["b"] = "2";
         (*ba.mutable_settings())["b"] = "2";
         (*ba.mutable_settings())["a"] = "1";
         return MessageDifferencer::Equals(ab, ba);
       },
       true},
      {"an unnamed category against another",
       [] {
         ContainerStatisticsRequest nine, ten;
         // Proto3 enums are open: a number without a name is stored as it is, so 9 and 10 stay
         // distinct instead of collapsing into one unknown value.
         nine.add_categories(static_cast<StatCategory>(9));
         ten.add_categories(static_cast<StatCategory>(10));
         return MessageDifferencer::Equals(nine, ten);
       },
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.equal(), c.expected) << c.name;
}

}  // namespace
