// The builder protocol's wire form: presence, oneofs, open enumerations and
// retained unknown fields, on the bytes the other side sees.
#include <gtest/gtest.h>

#include <string>

#include "ContainerBuild/Protocol.h"

namespace {

using namespace ContainerBuild;

// Takes int because 0xFF in a braced list of signed char would be a narrowing error. Zero bytes
// are kept, which a conversion from a plain C string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

TEST(BuildProtocol, RecordsOfDefaultsEncodeToNothingAndDecodeFromNothing) {
  EXPECT_EQ(proto::InfoRequest().SerializeAsString(), "");
  EXPECT_EQ(proto::BuildTransfer().SerializeAsString(), "");
  proto::ServerStream decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.packet_type_case(), proto::ServerStream::PACKET_TYPE_NOT_SET);
}

TEST(BuildProtocol, PresenceAndOneofMembersAreWrittenEvenWhenEmpty) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  proto::ClientStream signal;
  // Touching the oneof member selects it, and that is what gets written: tag 0x12 (field 2,
  // length-delimited) and length 0. The zero inside has no presence of its own and adds no bytes.
  signal.mutable_signal()->set_signal(0);
  proto::BuildTransfer emptySource;
  emptySource.set_source("");
  proto::BuildTransfer outOf;
  outOf.set_direction(proto::OUTOF);
  proto::BuildTransfer into;
  into.set_direction(proto::INTO);
  proto::Descriptor negativeSize;
  negativeSize.set_size(-1);
  // A tag is the field number times 8 plus the wire type, so 0x1A is field 3 with a length, 0x10
  // field 2 as a varint and 0x18 field 3 as a varint. A negative int64 is written as 64 bits in
  // groups of seven: nine bytes carry 63 bits and the tenth carries the last one.
  const Case cases[] = {
      {"signal 0 is an empty nested message", signal.SerializeAsString(), bytes({0x12, 0x00})},
      {"present empty source", emptySource.SerializeAsString(), bytes({0x1A, 0x00})},
      {"OUTOF is 1", outOf.SerializeAsString(), bytes({0x10, 0x01})},
      {"INTO is the default", into.SerializeAsString(), ""},
      {"int64 -1 is ten varint bytes", negativeSize.SerializeAsString(),
       bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;

  proto::BuildTransfer decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes({0x1A, 0x00})));
  EXPECT_TRUE(decoded.has_source());
  // A message that was never given a source must stay distinguishable from one whose source is
  // empty.
  EXPECT_FALSE(proto::BuildTransfer().has_source());
}

TEST(BuildProtocol, DecodingFollowsTheStandardRulesForOneofsEnumsAndUnknownFields) {
  // An io member, then a build_error member: the last one wins.
  proto::ServerStream stream;
  ASSERT_TRUE(stream.ParseFromString(bytes({0x12, 0x00, 0x1A, 0x00})));
  EXPECT_EQ(stream.packet_type_case(), proto::ServerStream::kBuildError);

  // Two image_transfer members merge: tag from the first, data from the second.
  proto::ClientStream merged;
  // 0x2A is field 5 in both the outer and the inner message. Each outer member holds three bytes:
  // a tag, a length of 1 and one letter. Repeating the same oneof member merges, whereas a
  // different member would replace it.
  ASSERT_TRUE(merged.ParseFromString(bytes({0x2A, 0x03, 0x1A, 0x01, 'a', 0x2A, 0x03, 0x2A, 0x01, 'b'})));
  EXPECT_EQ(merged.image_transfer().tag(), "a");
  EXPECT_EQ(merged.image_transfer().data(), "b");

  // An unlisted enumeration number survives a round trip.
  proto::IO io;
  // Field 1 as a varint with the value 7.
  ASSERT_TRUE(io.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(io.type()), 7);
  EXPECT_EQ(io.SerializeAsString(), bytes({0x08, 0x07}));

  // Field 9 of BuildTransfer is not defined and comes back unchanged.
  proto::BuildTransfer unknown;
  // 0x48 is 9 * 8 + 0, field 9 as a varint, here holding 5. It stands after the known field
  // because unknown fields are written last; placed first, it would not come back in the same
  // position.
  const std::string withUnknown = bytes({0x0A, 0x01, 'x', 0x48, 0x05});
  ASSERT_TRUE(unknown.ParseFromString(withUnknown));
  EXPECT_EQ(unknown.id(), "x");
  EXPECT_EQ(unknown.SerializeAsString(), withUnknown);

  // Reading another member leaves the current one in place.
  proto::ServerStream ioPacket;
  ioPacket.mutable_io();
  // The const getter returns a default instance for a member that is not set; a mutable getter
  // would switch the oneof and discard io.
  EXPECT_EQ(ioPacket.command_complete().id(), "");
  EXPECT_EQ(ioPacket.packet_type_case(), proto::ServerStream::kIo);
  EXPECT_FALSE(proto::ImageTransfer().has_content_descriptor());
}

TEST(BuildProtocol, TheServiceNamesItsCallsAsTheBuilderExpects) {
  const auto* service = proto::Builder::service_full_name();
  EXPECT_STREQ(service, "com.veduv.container.build.v1.Builder");
  const auto* descriptor = proto::ClientStream::descriptor()->file()->FindServiceByName("Builder");
  ASSERT_NE(descriptor, nullptr);
  // Stops the test on a different count, since the lookups below index the methods in their
  // declared order.
  ASSERT_EQ(descriptor->method_count(), 3);
  EXPECT_EQ(descriptor->method(0)->name(), "CreateBuild");
  EXPECT_EQ(descriptor->method(1)->name(), "PerformBuild");
  EXPECT_TRUE(descriptor->method(1)->client_streaming() && descriptor->method(1)->server_streaming());
  EXPECT_EQ(descriptor->method(2)->name(), "Info");
  // False for the disjunction means that neither side streams.
  EXPECT_FALSE(descriptor->method(2)->client_streaming() || descriptor->method(2)->server_streaming());
}

}  // namespace
