// Text forms and block membership checked against python3's ipaddress module
// on random samples. The samples come from a seeded generator in the python
// script, so a failure names the seed that reproduces it.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "VantrelExtras/CIDR.h"

using namespace VantrelExtras;

namespace {

// Prints one record per line, led by a kind tag, in the field order that the test reads back.
// strict=False lets a network be built from an address with host bits set. The near function
// shifts random bits right by 0 to the full width before the xor, so a shift of 24 in IPv4 alters
// at most the last byte; this gives samples on both sides of a block's edge instead of nearly all
// outside.
const char* kScript = R"PY(
import ipaddress, random, sys
r = random.Random(int(sys.argv[1]))

def v6():
    # Many zero groups, so that runs of every length and position occur.
    groups = [0 if r.random() < 0.5 else r.choice([r.randrange(1, 16), r.randrange(1, 0x10000)])
              for _ in range(8)]
    return sum(g << (112 - 16 * i) for i, g in enumerate(groups))

def near(value, bits):
    return value ^ (r.getrandbits(bits) >> r.randrange(0, bits + 1))

for _ in range(3000):
    v = r.getrandbits(32)
    print('a4', v, ipaddress.IPv4Address(v))
for _ in range(3000):
    a = ipaddress.IPv6Address(v6())
    print('a6', format(int(a), 'x'), a.compressed, a.exploded)
for _ in range(1500):
    p, net = r.randrange(0, 33), r.getrandbits(32)
    n = ipaddress.IPv4Network((net, p), strict=False)
    x = ipaddress.IPv4Address(near(net, 32))
    print('c4', ipaddress.IPv4Address(net), p, x, int(x in n), n.network_address, n.broadcast_address)
for _ in range(1500):
    p, net = r.randrange(0, 129), v6()
    n = ipaddress.IPv6Network((net, p), strict=False)
    x = ipaddress.IPv6Address(near(net, 128))
    print('c6', ipaddress.IPv6Address(net), p, x, int(x in n), n.network_address, n.broadcast_address)
)PY";

// Expects lowercase digits without a prefix, as python's format(..., 'x') writes them, and does no
// checking. For "1a" the value goes from 1 to 16 | 10 = 26.
UInt128 fromHex(const std::string& hex) {
  UInt128 value = 0;
  for (char c : hex) value = (value << 4) | UInt128(c <= '9' ? c - '0' : c - 'a' + 10);
  return value;
}

TEST(PythonCrossCheckTest, TextFormsAndMembershipAgreeWithIpaddress) {
  NARVO_REQUIRE_PROGRAM("python3");
  // Differs from run to run, so repeated runs cover new samples; the modulus keeps the number
  // short.
  const auto seed = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
  auto result = testsupport::runCommand({"python3", "-c", kScript, seed});
  // Ends the test here, as output from a failed script would be partial or empty.
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  SCOPED_TRACE("python seed " + seed);

  std::istringstream lines(result.standardOutput);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "a4") {
      std::uint32_t value;
      std::string text;
      fields >> value >> text;
      EXPECT_EQ(IPv4Address(value).description(), text);
      EXPECT_EQ(IPv4Address(text).value, value);
    } else if (kind == "a6") {
      std::string hex, compressed, exploded;
      fields >> hex >> compressed >> exploded;
      IPv6Address address(fromHex(hex));
      // Newer python releases print IPv4-mapped addresses with a dotted tail;
      // our canonical form never uses dotted notation, so only the value is
      // compared for those.
      if (compressed.find('.') == std::string::npos) {
        EXPECT_EQ(address.description(), compressed);
      }
      // Reading is checked for both spellings, including any dotted one that the printing check
      // above skipped.
      EXPECT_EQ(IPv6Address(compressed), address);
      EXPECT_EQ(IPv6Address(exploded), address);
      EXPECT_EQ(IPAddress(compressed), IPAddress(address));
    } else if (kind == "c4" || kind == "c6") {
      std::string net, other, lower, upper;
      int prefix, contained;
      fields >> net >> prefix >> other >> contained >> lower >> upper;
      CIDR block(net + "/" + std::to_string(prefix));
      EXPECT_EQ(block.contains(IPAddress(other)), contained == 1);
      EXPECT_EQ(block.lower(), IPAddress(lower));
      EXPECT_EQ(block.upper(), IPAddress(upper));
    } else {
      ADD_FAILURE() << "unexpected line";
    }
    ++checked;
  }
  // The script prints 3000 + 3000 + 1500 + 1500 lines. Without this total, empty or shortened
  // output would pass, since the loop would just end early.
  EXPECT_EQ(checked, 9000);
}

}  // namespace
