/*
 * Checks MAC address parsing, printing, byte conversion, flags, ordering and JSON form, the
 * derivation of an IPv6 address from a MAC, and the equality and hashing of the interface and
 * route records. The MAC tests work on a 48-bit number whose first printed byte is the most
 * significant. The record tests build values step by step, so later expectations depend on fields
 * assigned earlier in the same test.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "VantrelExtras/InterfaceSettings.h"
#include "VantrelExtras/MACAddress.h"

using namespace VantrelExtras;

namespace {

TEST(MACAddressTest, ParsesOrRefusesText) {
  struct Row {
    std::string text;
    std::string printed;  // empty: unableToParse
  };
  // Valid text has 17 characters, and several refused rows have that length too, such as
  // a:bbb:cc:dd:ee:ff and aabbccddeeff00112. A length check alone would let them through;
  // separators must sit at fixed places and be the same throughout.
  const std::vector<Row> rows = {
      {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
      {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff"},
      {"52:54:00:12:34:56", "52:54:00:12:34:56"},
      {"00:00:00:00:00:00", "00:00:00:00:00:00"},
      {"aa:bb-cc:dd:ee:ff", ""},
      {"aa-bb:cc-dd-ee-ff", ""},
      {"aa:bb:cc:dd:ee:f", ""},
      {"aabb.ccdd.eeff", ""},
      {"a:bbb:cc:dd:ee:ff", ""},
      {"aa::b:cc:dd:ee:ff", ""},
      {"gg:bb:cc:dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee:ff ", ""},
      {" aa:bb:cc:dd:ee:f", ""},
      {"aa:bb:cc:dd:ee:ff:", ""},
      {"aa.bb.cc.dd.ee.ff", ""},
      {"aabbccddeeff00112", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    if (!r.printed.empty()) {
      EXPECT_EQ(MACAddress(r.text).description(), r.printed);
      continue;
    }
    try {
      MACAddress mac(r.text);
      ADD_FAILURE() << "parsed as " << mac.description();
    } catch (const AddressError& e) {
      EXPECT_EQ(e.base, AddressError::unableToParse);
    }
  }
}

TEST(MACAddressTest, ValuesBytesAndFlags) {
  // Bits above the low 48 are dropped on construction, so the leading FFFF disappears and equal
  // addresses have equal values.
  EXPECT_EQ(MACAddress(0xFFFF'0011'2233'4455ull).value, 0x0011'2233'4455ull);
  EXPECT_EQ(MACAddress(0).description(), "00:00:00:00:00:00");
  MACAddress mac("52:54:00:12:34:56");
  EXPECT_EQ(mac.value, 0x5254'0012'3456ull);
  EXPECT_EQ(mac.bytes(), (std::vector<std::uint8_t>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
  EXPECT_EQ(MACAddress::fixedBytes(0xFF'0102'0304'0506ull), (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(MACAddress(mac.bytes()), mac);
  EXPECT_THROW(MACAddress(std::vector<std::uint8_t>(5)), AddressError);
  EXPECT_THROW(MACAddress(std::vector<std::uint8_t>(7)), AddressError);
  // The flags are the two lowest bits of the first byte. 0x52 is 0101 0010, with bit 1 set
  // (locally administered) and bit 0 clear (not multicast); 0x01 is the reverse.
  EXPECT_TRUE(mac.isLocallyAdministered());
  EXPECT_FALSE(mac.isMulticast());
  EXPECT_TRUE(MACAddress("01:00:5e:00:00:01").isMulticast());
  EXPECT_FALSE(MACAddress("01:00:5e:00:00:01").isLocallyAdministered());
  EXPECT_LT(MACAddress("00:00:00:00:00:01"), MACAddress("01:00:00:00:00:00"));
  EXPECT_GE(MACAddress("ff:00:00:00:00:00"), MACAddress("fe:ff:ff:ff:ff:ff"));
}

TEST(MACAddressTest, InterfaceAddressFromMAC) {
  struct Row {
    std::string mac, network, expected;
  };
  // The network's upper 64 bits are kept and the lower 64 replaced: ff:fe goes into the middle of
  // the MAC and bit 0x02 of its first byte is flipped. So 52:54:00:12:34:56 becomes
  // 5054:00ff:fe12:3456, and in the third row the groups 3:4:5:6 are discarded. A zone on the
  // network is not carried over.
  const std::vector<Row> rows = {
      {"52:54:00:12:34:56", "fe80::", "fe80::5054:ff:fe12:3456"},
      {"02:00:00:00:00:01", "fd00::1%en0", "fd00::ff:fe00:1"},
      {"00:11:22:33:44:55", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2:211:22ff:fe33:4455"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mac);
    auto derived = MACAddress(r.mac).ipv6Address(IPv6Address(r.network));
    EXPECT_EQ(derived.description(), r.expected);
    EXPECT_FALSE(derived.zone);
  }
}

TEST(MACAddressTest, JSONForm) {
  EXPECT_EQ(JSONCoding::encode(MACAddress("AA-BB-CC-DD-EE-FF")), R"("aa:bb:cc:dd:ee:ff")");
  EXPECT_EQ(JSONCoding::decode<MACAddress>(R"("aa:bb:cc:dd:ee:ff")"), MACAddress(0xAABB'CCDD'EEFFull));
  EXPECT_THROW(JSONCoding::decode<MACAddress>(R"("aa:bb")"), AddressError);
}

TEST(InterfaceSettingsTest, RecordsCompareAndHashOverAllFields) {
  InterfaceAddress only(CIDRv4("10.0.0.2/24"));
  EXPECT_FALSE(only.ipv6Address);
  InterfaceAddress both(CIDRv4("10.0.0.2/24"), CIDRv6("fd00::2/64"));
  EXPECT_NE(only, both);
  // Brings the two records level, which the one-element set further down relies on.
  only.ipv6Address = CIDRv6("fd00::2/64");
  EXPECT_EQ(only, both);

  LinkRoute empty;
  EXPECT_FALSE(empty.ipv4Destination || empty.ipv4Source || empty.ipv6Destination || empty.ipv6Source);
  EXPECT_EQ(empty, LinkRoute());
  LinkRoute withSource{std::nullopt, IPv4Address("10.0.0.2")};
  EXPECT_NE(empty, withSource);

  DefaultRoute gateway{IPv4Address("10.0.0.1")};
  EXPECT_NE(gateway, DefaultRoute());
  gateway.ipv6Gateway = IPv6Address("fd00::1");
  EXPECT_EQ(gateway, (DefaultRoute{IPv4Address("10.0.0.1"), IPv6Address("fd00::1")}));

  // The two empty routes compare equal and must collapse into one entry, leaving two.
  std::unordered_set<LinkRoute> routes{empty, LinkRoute(), withSource};
  EXPECT_EQ(routes.size(), 2u);
  std::unordered_set<InterfaceAddress> addresses{only, both};
  EXPECT_EQ(addresses.size(), 1u);
  std::unordered_set<DefaultRoute> gateways{gateway, DefaultRoute()};
  EXPECT_EQ(gateways.size(), 2u);
}

}  // namespace
