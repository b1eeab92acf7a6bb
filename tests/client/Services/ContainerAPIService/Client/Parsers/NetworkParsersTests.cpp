/*
 * Checks the network option, "name[,mac=...][,mtu=...]", and the rules for domain names. network()
 * turns a parsed value or its error into one line, so a single table covers both. The domain name
 * table runs the same text through the full-name check and the single-label check, which makes the
 * differences between them visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"

namespace {

using ContainerAPIClient::Parser;
using parsertests::failure;

std::string network(const std::string& value) {
  std::string text;
  const std::string outcome = failure([&] {
    const Parser::ParsedNetwork n = Parser::network(value);
    // "-" marks a property that was not given, so the tests can tell an absent MTU or MAC address
    // from one that was set.
    text = n.name + " mac=" + n.macAddress.value_or("-") + " mtu=" + (n.mtu ? std::to_string(*n.mtu) : "-");
  });
  return outcome == "ok" ? text : outcome;
}

TEST(NetworkParsers, Networks) {
  // The last of two mtu properties wins, and the MAC address is taken as text without a format
  // check. The MTU range includes both ends, 1280 and 65535, and a leading '+' is allowed. A value
  // too large for 32 bits gets the same message as one just out of range. Property names are
  // case-sensitive, and a trailing comma counts as an empty property.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default", "default mac=- mtu=-"},
      {"frontend,mac=02:42:ac:11:00:02,mtu=9000", "frontend mac=02:42:ac:11:00:02 mtu=9000"},
      {"n,mtu=1500,mtu=1400", "n mac=- mtu=1400"},
      {"n,mac=not-checked-here", "n mac=not-checked-here mtu=-"},
      {"n,mtu=+1280", "n mac=- mtu=1280"},
      {"n,mtu=65535", "n mac=- mtu=65535"},
      {"", "invalidArgument: network specification cannot be empty"},
      {",mtu=1500", "invalidArgument: network name cannot be empty"},
      {"n,", "invalidArgument: invalid property format '' in network specification 'n,'"},
      {"n,mtu", "invalidArgument: invalid property format 'mtu' in network specification 'n,mtu'"},
      {"n,mtu=1=2",
       "invalidArgument: invalid property format 'mtu=1=2' in network specification 'n,mtu=1=2'"},
      {"n,mac=", "invalidArgument: mac address value cannot be empty"},
      {"n,mtu=", "invalidArgument: invalid mtu value '': must be between 1280 and 65535"},
      {"n,mtu=1279", "invalidArgument: invalid mtu value '1279': must be between 1280 and 65535"},
      {"n,mtu=65536", "invalidArgument: invalid mtu value '65536': must be between 1280 and 65535"},
      {"n,mtu=abc", "invalidArgument: invalid mtu value 'abc': must be between 1280 and 65535"},
      {"n,mtu=99999999999",
       "invalidArgument: invalid mtu value '99999999999': must be between 1280 and 65535"},
      {"n,speed=1", "invalidArgument: unknown network property 'speed'. Available properties: mac, mtu"},
      {"n,MTU=1500", "invalidArgument: unknown network property 'MTU'. Available properties: mac, mtu"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(network(value), expected) << value;
}

TEST(NetworkParsers, DomainNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Builds a name of exactly 255 characters from legal labels. The loop adds 64 at a time and
  // stops at 192, since 256 would be too long; the remaining 63 are filled with 'b', which is
  // again a full label.
  std::string name255;
  while (name255.size() + 64 <= 255) name255 += label63 + ".";
  name255 += std::string(255 - name255.size(), 'b');
  ASSERT_EQ(name255.size(), 255u);

  struct Case {
    std::string text;
    bool name;
    bool label;
  };
  // A dot is enough to fail the label check, while a plain label passes both. A trailing dot is
  // not accepted. The last entry breaks two limits at once: it has 256 characters and its final
  // label has 64.
  const std::vector<Case> cases = {
      {"example.test", true, false},
      {"a-1.b2", true, false},
      {"Example", true, true},
      {"a", true, true},
      {"0", true, true},
      {"-a.test", false, false},
      {"a-.test", false, false},
      {"a..b", false, false},
      {"a.b.", false, false},
      {".a", false, false},
      {"", false, false},
      {"a_b", false, false},
      {"ü", false, false},
      {label63, true, true},
      {label64, false, false},
      {name255, true, false},
      {name255 + "b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parser::isValidDomainName(c.text), c.name) << c.text;
    EXPECT_EQ(Parser::isValidDomainNameLabel(c.text), c.label) << c.text;
  }
}

}  // namespace
