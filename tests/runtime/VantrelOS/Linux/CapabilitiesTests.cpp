/*
 * Checks capability names and set names against fixed expectations and, for the names, against the
 * capsh program as an independent source. Text goes in through the constructors and comes back
 * through description() and capValue(), so parsing and printing are tested against each other.
 * Rejected text is routed through one helper that turns the thrown parsing error into its message,
 * which lets the tests compare exact wording. The hash tests rely on equal values collapsing to
 * one set element.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>

#include "TestSupport.h"
#include "VantrelOS/Linux/Capabilities.h"

using VantrelOS::CapabilityName;
using VantrelOS::CapabilityParsingError;
using VantrelOS::CapabilitySet;

namespace {

// Value is named explicitly by the caller, since it can't be deduced from the text. A successful
// parse yields "no error", so a wrongly accepted input fails the comparison and doesn't end the
// test with an exception.
template <typename Value>
std::string parseFailure(const std::string& text) {
  try {
    Value{text};
  } catch (const CapabilityParsingError& error) {
    return error.description();
  }
  return "no error";
}

TEST(CapabilityName, NamesAndNumbersMatchTheKernelsAsCapshDecodesThem) {
  NARVO_REQUIRE_PROGRAM("capsh");
  const auto all = CapabilityName::allCases();
  // The mask passed to capsh has bits 0 to 40 set, so this count must agree with it. A further
  // capability needs both changed.
  ASSERT_EQ(all.size(), 41u);
  // Every bit of the 41, decoded by libcap into its list of names in bit order.
  const auto result = testsupport::runCommand({"capsh", "--decode=0x1ffffffffff"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  // The names follow the equals sign. If there were none, find gives npos, adding 1 wraps to 0 and
  // the whole output is parsed.
  std::istringstream names(result.standardOutput.substr(result.standardOutput.find('=') + 1));
  std::string decoded;
  for (std::uint32_t number = 0; number < all.size(); ++number) {
    // The last name has no comma after it and still carries the line's newline, which the trimming
    // below takes off before the comparison.
    ASSERT_TRUE(std::getline(names, decoded, ',')) << "capsh lists fewer than 41 names";
    while (!decoded.empty() && std::isspace(static_cast<unsigned char>(decoded.back()))) decoded.pop_back();
    EXPECT_EQ(all[number].capValue(), number);
    std::string lower = all[number].description();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower, decoded) << "capability " << number;
    EXPECT_EQ(CapabilityName(decoded), all[number]) << "parsing capsh's own spelling";
  }
}

TEST(CapabilityName, ConstantsAreTheirNumbers) {
  struct Case {
    CapabilityName name;
    std::uint32_t number;
    const char* text;
  };
  for (const Case& c :
       {Case{CapabilityName::chown, 0, "CAP_CHOWN"}, Case{CapabilityName::netRaw, 13, "CAP_NET_RAW"},
        Case{CapabilityName::sysAdmin, 21, "CAP_SYS_ADMIN"},
        Case{CapabilityName::checkpointRestore, 40, "CAP_CHECKPOINT_RESTORE"}}) {
    EXPECT_EQ(c.name.capValue(), c.number);
    EXPECT_EQ(c.name.description(), c.text);
  }
}

TEST(CapabilityName, ParsesAnyCaseWithOrWithoutPrefix) {
  for (const char* text : {"net_raw", "NET_RAW", "cap_net_raw", "Cap_Net_Raw", "CAP_NET_RAW"})
    EXPECT_EQ(CapabilityName(text), CapabilityName::netRaw) << text;
  EXPECT_EQ(CapabilityName("chown"), CapabilityName::chown);
}

// The prefix alone, the word "all" and a trailing space are refused, so nothing is trimmed or
// expanded. The message keeps the caller's spelling and case.
TEST(CapabilityName, RejectsUnknownNamesQuotingTheTextAsGiven) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c :
       {Case{"", "invalid CapabilityName ''"}, Case{"CAP_", "invalid CapabilityName 'CAP_'"},
        Case{"ALL", "invalid CapabilityName 'ALL'"}, Case{"all", "invalid CapabilityName 'all'"},
        Case{"bogus", "invalid CapabilityName 'bogus'"},
        Case{"CAP_CHOWN ", "invalid CapabilityName 'CAP_CHOWN '"}})
    EXPECT_EQ(parseFailure<CapabilityName>(c.text), c.message);
}

TEST(CapabilityName, HashesAndComparesByNumber) {
  std::unordered_set<CapabilityName> set;
  for (const auto& name : CapabilityName::allCases()) set.insert(name);
  // Parsed from text without prefix, this equals a listed constant and has the same hash, so the
  // size stays 41.
  set.insert(CapabilityName("kill"));
  EXPECT_EQ(set.size(), 41u);
  EXPECT_FALSE(CapabilityName::setuid == CapabilityName::setgid);
}

TEST(CapabilitySet, ParsesTheFiveSetsInAnyCase) {
  struct Case {
    const char* text;
    CapabilitySet set;
    const char* description;
  };
  for (const Case& c : {Case{"bounding", CapabilitySet::bounding, "bounding"},
                        Case{"Effective", CapabilitySet::effective, "effective"},
                        Case{"INHERITABLE", CapabilitySet::inheritable, "inheritable"},
                        Case{"Permitted", CapabilitySet::permitted, "permitted"},
                        Case{"PERMITTED", CapabilitySet::permitted, "permitted"},
                        Case{"ambient", CapabilitySet::ambient, "ambient"}}) {
    EXPECT_EQ(CapabilitySet(c.text), c.set) << c.text;
    EXPECT_EQ(CapabilitySet(c.text).description(), c.description);
  }
  EXPECT_EQ(parseFailure<CapabilitySet>("perm"), "invalid CapabilitySet value 'perm'");
  EXPECT_EQ(parseFailure<CapabilitySet>(""), "invalid CapabilitySet value ''");
  // The second element is the first one in another spelling, so three initializers leave two
  // elements.
  std::unordered_set<CapabilitySet> sets{CapabilitySet::ambient, CapabilitySet("AMBIENT"),
                                         CapabilitySet::bounding};
  EXPECT_EQ(sets.size(), 2u);
}

}  // namespace
