/*
 * Checks the byte layout of netlink messages and the meaning read from them. Each record writes
 * itself with appendBuffer and reads itself with bindBuffer, both taking a buffer and an offset;
 * appendBuffer returns the offset after the record. A buffer that is too small raises a BindError
 * naming the first field that does not fit. The later tests build link responses by hand from
 * attributes and ask for the kind of link, its address and its statistics.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "VantrelNetlink/NetlinkMessages.h"

using namespace VantrelNetlink;
using VantrelExtras::BindError;
using VantrelExtras::hexEncodedString;

namespace {

TEST(NetlinkMessagesTest, HeaderEncodesInHostOrder) {
  NetlinkMessageHeader header(32, 16, 5, 0x01020304, 0);
  Bytes bytes(16);
  EXPECT_EQ(header.appendBuffer(bytes, 0), 16);
  // On a little-endian host, 32 becomes 20000000, type 16 becomes 1000, flags 5 become 0500 and
  // the sequence 0x01020304 becomes 04030201. The pid fills the last four bytes with zeros.
  EXPECT_EQ(hexEncodedString(bytes), "20000000100005000403020100000000");

  NetlinkMessageHeader read(0, 0, 0, 0, 0);
  EXPECT_EQ(read.bindBuffer(bytes, 0), 16);
  EXPECT_EQ(read, header);

  // The fields before pid take 12 bytes and pid needs 4 more, so 15 bytes are one too few.
  Bytes short15(15);
  try {
    header.appendBuffer(short15, 0);
    ADD_FAILURE() << "encoded into 15 bytes";
  } catch (const BindError& e) {
    EXPECT_EQ(e.description(), "failed to marshal NetlinkMessageHeader.pid");
  }
  EXPECT_EQ(hexEncodedString(short15), "200000001000050004030201000000");  // earlier fields stay written
}

TEST(NetlinkMessagesTest, DefaultHeaderHasRandomSequence) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 20; ++i) {
    NetlinkMessageHeader header;
    EXPECT_EQ(header.len, 0u);
    EXPECT_EQ(header.type, 0);
    EXPECT_EQ(header.flags, 0);
    EXPECT_EQ(header.pid, 0u);
    // The highest value must not come up as a random sequence number.
    EXPECT_NE(header.seq, 0xFFFFFFFFu);
    seen.insert(header.seq);
  }
  // Random numbers may repeat, so a few duplicates among the 20 are tolerated; a constant would
  // leave one entry.
  EXPECT_GT(seen.size(), 15u);
}

TEST(NetlinkMessagesTest, BodiesRoundTripAndNameTheFieldThatDoesNotFit) {
  InterfaceInfo link{17, 0, 1, -3, 0x1003, 0xFFFFFFFF};
  Bytes bytes(InterfaceInfo::size);
  EXPECT_EQ(link.appendBuffer(bytes, 0), 16);
  // The negative index -3 is stored in two's complement as fdffffff. The zero after the family
  // byte is padding that puts the type at offset 2.
  EXPECT_EQ(hexEncodedString(bytes), "11000100fdffffff03100000ffffffff");
  InterfaceInfo linkRead;
  linkRead.bindBuffer(bytes, 0);
  EXPECT_EQ(linkRead, link);

  AddressInfo address{2, 24, 0x80, 253, 7};
  Bytes addressBytes(AddressInfo::size);
  EXPECT_EQ(address.appendBuffer(addressBytes, 0), 8);
  EXPECT_EQ(hexEncodedString(addressBytes), "021880fd07000000");
  AddressInfo addressRead;
  addressRead.bindBuffer(addressBytes, 0);
  EXPECT_EQ(addressRead, address);

  RouteInfo route{2, 24, 0, 0, 254, 2, 253, 1, 0x100};
  Bytes routeBytes(RouteInfo::size);
  EXPECT_EQ(route.appendBuffer(routeBytes, 0), 12);
  // Eight single-byte fields come first, then the 32-bit flags: 0x100 appears as 00010000.
  EXPECT_EQ(hexEncodedString(routeBytes), "02180000fe02fd0100010000");

  struct Cut {
    std::size_t length;
    std::string error;
  };
  // Each length ends inside the named field or just before it. With 3 bytes, family and padding
  // are read and one byte is left for the two-byte type; with 7, the index has three of its four
  // bytes.
  const std::vector<Cut> cuts = {
      {0, "failed to unmarshal InterfaceInfo.family"}, {1, "failed to unmarshal InterfaceInfo._pad"},
      {3, "failed to unmarshal InterfaceInfo.type"},   {7, "failed to unmarshal InterfaceInfo.index"},
      {11, "failed to unmarshal InterfaceInfo.flags"}, {15, "failed to unmarshal InterfaceInfo.change"},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.length);
    InterfaceInfo partial;
    try {
      partial.bindBuffer(Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut.length)), 0);
      ADD_FAILURE() << "read past the end";
    } catch (const BindError& e) {
      EXPECT_EQ(e.description(), cut.error);
    }
  }
  Bytes routeShort(11);
  EXPECT_THROW(route.appendBuffer(routeShort, 0), BindError);
  // Four bytes take the single-byte fields, which leaves no room for the index.
  Bytes addressShort(4);
  try {
    address.appendBuffer(addressShort, 0);
  } catch (const BindError& e) {
    EXPECT_EQ(e.description(), "failed to marshal AddressInfo.index");
  }
}

TEST(NetlinkMessagesTest, AttributePaddedLengths) {
  // Lengths round up to a multiple of 4: 5 gives 8 and 10 gives 12. 65532 is the largest multiple
  // of 4 that a 16-bit length can hold, so it stays as it is.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> rows = {
      {0, 0}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {10, 12}, {11, 12}, {65532, 65532}};
  for (auto [len, paddedLen] : rows) EXPECT_EQ((RTAttribute{len, 1}.paddedLen()), paddedLen) << len;
  Bytes bytes(4);
  RTAttribute{10, 3}.appendBuffer(bytes, 0);
  // The length is written as given, 10, and not as the padded 12.
  EXPECT_EQ(hexEncodedString(bytes), "0a000300");
}

// Builds an attribute whose length counts its own 4-byte header, as netlink requires: a 6-byte
// address gives length 10. Padding is not included.
RTAttributeData attribute(std::uint16_t type, Bytes data) {
  return {RTAttribute{std::uint16_t(4 + data.size()), type}, std::move(data)};
}

TEST(NetlinkMessagesTest, LinkResponseKinds) {
  struct Row {
    std::uint32_t flags;
    std::uint16_t type;
    bool loopback, ethernet;
  };
  // Flags 0x9 mean loopback with either type. Ethernet takes type 1 and flags that are neither
  // loopback nor point-to-point, so type 1 alone is not enough.
  const std::vector<Row> rows = {
      {0x1003, 1, false, true},    {0x9, 1, true, false},   {0x9, 772, true, false},
      {0x1003, 772, false, false}, {0x11, 1, false, false},  // point-to-point
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.flags << " " << r.type);
    LinkResponse link(1, r.flags, r.type, {});
    EXPECT_EQ(link.isLoopback(), r.loopback);
    EXPECT_EQ(link.isEthernet(), r.ethernet);
  }

  Bytes mac{0x52, 0x54, 0, 0x12, 0x34, 0x56};
  LinkResponse named(2, 0, 1,
                     {attribute(3, {'e', 't', 'h', '0', 0}), attribute(1, mac), attribute(1, {1, 2})});
  // Two attributes of type 1 are present; the first one found is the address.
  EXPECT_EQ(named.address(), mac);
  EXPECT_FALSE(LinkResponse(2, 0, 1, {attribute(3, {'l', 'o', 0})}).address());
}

TEST(NetlinkMessagesTest, LinkStatistics) {
  LinkStatistics64 statistics;
  EXPECT_EQ(statistics, LinkStatistics64());
  // The values match the places of the counters in the record, the 1st, 13th and 23rd, so a
  // shifted layout would be noticed.
  statistics.rxPackets = 1;
  statistics.rxCrcErrors = 13;
  statistics.txCompressed = 23;
  Bytes encoded(192, 0xEE);  // longer than the record: only the first 184 bytes count
  EXPECT_EQ(statistics.appendBuffer(encoded, 0), 184);
  LinkResponse link(1, 0, 1, {attribute(3, {'x', 0}), attribute(23, encoded)});
  auto read = link.getStatistics();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, statistics);
  EXPECT_EQ(read->rxCrcErrors, 13u);

  // 100 bytes hold twelve whole 8-byte counters and half of the thirteenth, which is the one the
  // error names.
  LinkResponse shortStatistics(1, 0, 1, {attribute(23, Bytes(100))});
  try {
    shortStatistics.getStatistics();
    ADD_FAILURE() << "read 100 bytes as statistics";
  } catch (const BindError& e) {
    EXPECT_EQ(e.description(), "failed to unmarshal LinkStatistics64.rxCrcErrors");
  }
  EXPECT_FALSE(LinkResponse(1, 0, 1, {attribute(3, {'x', 0})}).getStatistics());
}

TEST(NetlinkMessagesTest, DataErrorTexts) {
  EXPECT_EQ(NetlinkDataError::responseError(-19).description(), "netlink response indicates error, rc = -19");
  EXPECT_EQ(NetlinkDataError::unsupportedPlatform().description(), "unsupported platform");
  EXPECT_EQ(NetlinkDataError::responseError(-1), NetlinkDataError::responseError(-1));
  // Equality takes in the error number and not just the kind of error.
  EXPECT_FALSE(NetlinkDataError::responseError(-1) == NetlinkDataError::responseError(-2));
}

}  // namespace
