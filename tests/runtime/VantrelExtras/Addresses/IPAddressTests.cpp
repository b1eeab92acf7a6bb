/*
 * Checks how IPv4, IPv6 and combined addresses are read from text, printed, classified, compared,
 * hashed and carried through JSON. Most tests walk a table of texts in one loop, which takes a
 * success branch or an error branch according to how the row is filled in. The success branch
 * compares the parsed value or its printed form; the error branch catches AddressError and
 * compares its kind, so refusing a text for the wrong reason also fails. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "VantrelExtras/IPAddress.h"

using namespace VantrelExtras;

namespace {

struct IPv4Case {
  std::string text;
  std::optional<std::uint32_t> value;  // none: unableToParse
};

TEST(IPv4AddressTest, ParsesOrRefusesText) {
  const std::vector<IPv4Case> cases = {
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"10.0.0.1", 0x0A000001},
      {"192.168.64.200", 0xC0A840C8},
      {"1.2.3.4", 0x01020304},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1..2.3", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"1.2.3.007", std::nullopt},
      {"1.2.3.1234", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.\t3.4", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"1.2.3.a", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.4/8", std::nullopt},
      {"1000.2.3.4", std::nullopt},
      {"255.255.255.2555", std::nullopt},  // 16 characters
      {"1.2.3.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.value) {
      IPv4Address address(c.text);
      EXPECT_EQ(address.value, *c.value);
      // The input itself serves as the expected output, so an accepted row must be written exactly
      // as the address prints.
      EXPECT_EQ(address.description(), c.text);
    } else {
      // EXPECT_THROW could check the exception type but not its base field, hence the explicit
      // catch. Without ADD_FAILURE a text that parsed by mistake would pass unnoticed.
      try {
        IPv4Address address(c.text);
        ADD_FAILURE() << "parsed as " << address.description();
      } catch (const AddressError& e) {
        EXPECT_EQ(e.base, AddressError::unableToParse);
      }
    }
  }
}

TEST(IPv4AddressTest, BytesAndPredicates) {
  IPv4Address address("192.168.1.2");
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(address.bytes(), (std::vector<std::uint8_t>{192, 168, 1, 2}));
  EXPECT_EQ(IPv4Address::fixedBytes(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(IPv4Address(std::vector<std::uint8_t>{10, 0, 0, 1}), IPv4Address("10.0.0.1"));
  // Three and five surround the required length of four; sixteen is the length of an IPv6 address,
  // which must be refused rather than cut down.
  for (std::size_t count : {0u, 3u, 5u, 16u}) {
    EXPECT_THROW(IPv4Address(std::vector<std::uint8_t>(count, 1)), AddressError) << count;
  }

  struct Predicates {
    std::string text;
    bool loopback, multicast, unspecified, linkLocal, broadcast;
  };
  const std::vector<Predicates> table = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.255.254", true, false, false, false, false},
      {"224.0.0.1", false, true, false, false, false},
      {"239.255.255.255", false, true, false, false, false},
      {"240.0.0.1", false, false, false, false, false},
      {"0.0.0.0", false, false, true, false, false},
      {"169.254.10.1", false, false, false, true, false},
      {"169.253.10.1", false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, true},
      {"10.0.0.1", false, false, false, false, false},
  };
  for (const auto& p : table) {
    SCOPED_TRACE(p.text);
    IPv4Address a(p.text);
    EXPECT_EQ(a.isLoopback(), p.loopback);
    EXPECT_EQ(a.isMulticast(), p.multicast);
    EXPECT_EQ(a.isUnspecified(), p.unspecified);
    EXPECT_EQ(a.isLinkLocal(), p.linkLocal);
    EXPECT_EQ(a.isBroadcast(), p.broadcast);
  }
}

TEST(IPv4AddressTest, OrdersAsUnsignedNumber) {
  EXPECT_LT(IPv4Address("10.0.0.1"), IPv4Address("10.0.0.2"));
  EXPECT_LT(IPv4Address("127.255.255.255"), IPv4Address("128.0.0.0"));  // top bit set orders last
  EXPECT_GE(IPv4Address("255.0.0.0"), IPv4Address("1.0.0.0"));
  EXPECT_LE(IPv4Address("1.0.0.0"), IPv4Address("1.0.0.0"));
}

// Every IPv6 edge case: the text and either its canonical form or its error.
struct IPv6Case {
  std::string text;
  std::string printed;  // empty when an error is expected
  // Rows with a printed form leave this default in place, and the loop does not read it for them.
  AddressError::Base error = AddressError::unableToParse;
};

TEST(IPv6AddressTest, ParsesAndPrintsCanonically) {
  const std::vector<IPv6Case> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"0001::", "1::"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"::%lo0", "::%lo0"},
      {"fe80::1%EN0", "fe80::1%EN0"},  // the zone is kept as written
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"::ffff:10.0.0.1", "::ffff:a00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::1.2.3.4", "1::102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},  // "::" for exactly one group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"fe80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
      {"fe80::1%", "", AddressError::invalidZoneIdentifier},
      {"1::2::3", "", AddressError::multipleEllipsis},
      {"::1::", "", AddressError::multipleEllipsis},
      {":1::", "", AddressError::invalidHexGroup},
      {":::1", "", AddressError::invalidHexGroup},
      {"g::1", "", AddressError::invalidHexGroup},
      {"12345::", "", AddressError::malformedAddress},
      {"1:2:3:4:5:6:7:8:9", "", AddressError::malformedAddress},
      {"1:", "", AddressError::malformedAddress},
      {"1:2:3:4:5:6:7:8::", "", AddressError::malformedAddress},
      {"1::2:3:4:5:6:7:8", "", AddressError::malformedAddress},
      {"1:2:3:4:5:6:7:1.2.3.4", "", AddressError::malformedAddress},
      {"1.2.3.4", "", AddressError::malformedAddress},
      {"1:2:3:4:5:6:7", "", AddressError::incompleteAddress},
      {"", "", AddressError::incompleteAddress},
      {"::1.2.3.256", "", AddressError::invalidIPv4SuffixInIPv6Address},
      {"1.2::3", "", AddressError::invalidIPv4SuffixInIPv6Address},
      {"::01.2.3.4", "", AddressError::invalidIPv4SuffixInIPv6Address},
      {"1:2 ::", "", AddressError::malformedAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty string can mark an error row because even the all-zero address prints as "::".
    if (!c.printed.empty()) {
      IPv6Address address(c.text);
      EXPECT_EQ(address.description(), c.printed);
      // Equality covers the zone too, so printing must keep both the number and the zone for this
      // to hold.
      EXPECT_EQ(IPv6Address(address.description()), address) << "the printed form reads back";
    } else {
      try {
        IPv6Address address(c.text);
        ADD_FAILURE() << "parsed as " << address.description();
      } catch (const AddressError& e) {
        EXPECT_EQ(e.base, c.error) << "got " << e.description();
      }
    }
  }
}

TEST(IPv6AddressTest, ValuesZonesAndBytes) {
  IPv6Address address("2001:db8::1%eth0");
  // The constant is widened to UInt128 before the shift; shifting a 32-bit integer by 96 would be
  // undefined behaviour.
  EXPECT_EQ(address.value, (UInt128(0x20010DB8) << 96) | 1);
  EXPECT_EQ(address.zone, "eth0");
  EXPECT_EQ(IPv6Address("::").value, 0u);
  EXPECT_FALSE(IPv6Address("::").zone);
  auto bytes = address.bytes();
  // Must stop the test on failure, since the lines below index up to element 15 and a shorter
  // vector would be read out of bounds.
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[3], 0xB8);
  EXPECT_EQ(bytes[15], 0x01);
  // The sixteen bytes hold just the number, so the zone has to be handed over separately to get an
  // equal address.
  IPv6Address rebuilt(bytes, std::string("eth0"));
  EXPECT_EQ(rebuilt, address);
  EXPECT_THROW(IPv6Address(std::vector<std::uint8_t>(15)), AddressError);
  EXPECT_THROW(IPv6Address(std::vector<std::uint8_t>(17)), AddressError);
  EXPECT_EQ(IPv6Address::unspecified().description(), "::");
  EXPECT_EQ(IPv6Address::loopback().description(), "::1");
}

TEST(IPv6AddressTest, Predicates) {
  struct Row {
    std::string text;
    bool loopback, multicast, unspecified, linkLocal, uniqueLocal, documentation, globalUnicast;
  };
  // Neighbouring rows pin the prefix lengths: febf:ffff::1 is still inside the link-local block
  // fe80::/10 and fec0::1 is just past it, while fc00::1 and fd00::1 are both unique local and
  // fe00::1 is not. In this table globalUnicast is true exactly where the first five flags are all
  // false. Documentation does not exclude it, so 2001:db8::1 sets two flags.
  const std::vector<Row> rows = {
      {"::1", true, false, false, false, false, false, false},
      {"::", false, false, true, false, false, false, false},
      {"ff02::1", false, true, false, false, false, false, false},
      {"fe80::1%en0", false, false, false, true, false, false, false},
      {"febf:ffff::1", false, false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, false, true},
      {"fd00::1", false, false, false, false, true, false, false},
      {"fc00::1", false, false, false, false, true, false, false},
      {"fe00::1", false, false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true, true},
      {"2001:db9::1", false, false, false, false, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    IPv6Address a(r.text);
    EXPECT_EQ(a.isLoopback(), r.loopback);
    EXPECT_EQ(a.isMulticast(), r.multicast);
    EXPECT_EQ(a.isUnspecified(), r.unspecified);
    EXPECT_EQ(a.isLinkLocal(), r.linkLocal);
    EXPECT_EQ(a.isUniqueLocal(), r.uniqueLocal);
    EXPECT_EQ(a.isDocumentation(), r.documentation);
    EXPECT_EQ(a.isGlobalUnicast(), r.globalUnicast);
  }
}

// An absent zone and an empty zone are unequal, yet neither orders before the other. An ordered
// container using operator< would therefore treat the two as the same key, while a hash container,
// which relies on equality, keeps them apart.
TEST(IPv6AddressTest, EqualityOrderingAndHashingWithZones) {
  IPv6Address noZone(1);
  IPv6Address emptyZone(1, std::string());
  EXPECT_NE(noZone, emptyZone);
  EXPECT_FALSE(noZone < emptyZone);
  EXPECT_FALSE(emptyZone < noZone);
  EXPECT_LT(IPv6Address(1, std::string("b")), IPv6Address(2, std::string("a")));  // value first
  EXPECT_LT(IPv6Address(1, std::string("a")), IPv6Address(1, std::string("b")));
  // The shift binds tighter than the xor, so the right side has bits 127 and 0 set. Both operands
  // have the top bit set, and the all-ones value must still be the larger.
  EXPECT_GT(IPv6Address(~UInt128(0)), IPv6Address(UInt128(1) << 127 ^ 1));
  EXPECT_LE(IPv6Address(3), IPv6Address(3));
  // Three addresses go in, but the last equals noZone and must hash like it, which leaves two.
  std::unordered_set<IPv6Address> set{noZone, emptyZone, IPv6Address(1)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(IPAddressTest, ClassifiesText) {
  struct Row {
    std::string text;
    std::optional<bool> isV6;  // none: error
    AddressError::Base error = AddressError::unableToParse;
  };
  const std::vector<Row> rows = {
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", true},
      {"fe80::1%en0", true},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0.01", std::nullopt},
      {"1::2::3", std::nullopt, AddressError::multipleEllipsis},  // the IPv6 error passes through
      {"1.2::3", std::nullopt, AddressError::invalidIPv4SuffixInIPv6Address},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    if (r.isV6) {
      IPAddress a(r.text);
      EXPECT_EQ(a.isV6(), *r.isV6);
      EXPECT_EQ(a.isV4(), !*r.isV6);
      EXPECT_EQ(a.ipv4().has_value(), !*r.isV6);
      EXPECT_EQ(a.ipv6().has_value(), *r.isV6);
      EXPECT_EQ(a.description(), *r.isV6 ? IPv6Address(r.text).description() : r.text);
    } else {
      try {
        IPAddress a(r.text);
        ADD_FAILURE() << "parsed as " << a.description();
      } catch (const AddressError& e) {
        EXPECT_EQ(e.base, r.error);
      }
    }
  }
  EXPECT_TRUE(IPAddress("127.0.0.1").isLoopback());
  EXPECT_TRUE(IPAddress("::1").isLoopback());
  EXPECT_TRUE(IPAddress("ff02::2").isMulticast());
  EXPECT_TRUE(IPAddress("0.0.0.0").isUnspecified());
  // Both are numerically zero, so the address family has to take part in equality.
  EXPECT_NE(IPAddress("0.0.0.0"), IPAddress("::"));
}

TEST(AddressErrorTest, PrintsKindNames) {
  const std::vector<std::pair<AddressError::Base, std::string>> rows = {
      {AddressError::unableToParse, "unableToParse"},
      {AddressError::invalidZoneIdentifier, "invalidZoneIdentifier"},
      {AddressError::invalidIPv4SuffixInIPv6Address, "invalidIPv4Suffix"},
      {AddressError::multipleEllipsis, "multipleEllipsis"},
      {AddressError::invalidHexGroup, "invalidHexGroup"},
      {AddressError::malformedAddress, "malformedAddress"},
      {AddressError::incompleteAddress, "incompleteAddress"},
  };
  // The row index doubles as the expected enumerator value, from 0 to 6, so inserting or
  // reordering kinds in AddressError::Base fails here. The printed name can be shorter than the
  // enumerator, as with invalidIPv4Suffix.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    AddressError e(rows[i].first);
    EXPECT_EQ(static_cast<std::size_t>(e.base), i);
    EXPECT_EQ(e.description(), rows[i].second);
    EXPECT_STREQ(e.what(), rows[i].second.c_str());
  }
  EXPECT_EQ(AddressError(AddressError::multipleEllipsis), AddressError(AddressError::multipleEllipsis));
}

TEST(AddressJSONTest, AddressesTravelAsText) {
  EXPECT_EQ(JSONCoding::encode(IPv4Address("10.0.0.1")), "\"10.0.0.1\"");
  EXPECT_EQ(JSONCoding::encode(IPv6Address("FE80::1%en0")), "\"fe80::1%en0\"");
  EXPECT_EQ(JSONCoding::encode(IPAddress("::ffff:10.0.0.1")), "\"::ffff:a00:1\"");
  EXPECT_EQ(JSONCoding::decode<IPv4Address>("\"10.0.0.1\""), IPv4Address("10.0.0.1"));
  EXPECT_EQ(JSONCoding::decode<IPAddress>("\"fd00::2\""), IPAddress("fd00::2"));
  // A well-formed JSON string with a bad address must surface as AddressError with its kind
  // intact, not wrapped in a decoding error.
  try {
    JSONCoding::decode<IPv4Address>("\"10.0.0.01\"");
    ADD_FAILURE() << "decoded a bad address";
  } catch (const AddressError& e) {
    EXPECT_EQ(e.base, AddressError::unableToParse);
  }
  EXPECT_THROW(JSONCoding::decode<IPv6Address>("\"1::2::3\""), AddressError);
  // 167772161 is 0x0A000001, the numeric value of 10.0.0.1. It is still refused, and as a
  // DecodingError, because the JSON type is wrong before any address text is looked at.
  EXPECT_THROW(JSONCoding::decode<IPv4Address>("167772161"), JSONCoding::DecodingError);
}

}  // namespace
