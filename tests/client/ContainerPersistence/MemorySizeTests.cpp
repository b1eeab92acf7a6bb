/*
 * Checks how memory sizes are read from text, printed, converted, compared and carried in JSON,
 * along with a small Boolean parser. A size keeps the number and unit it was given. Conversion and
 * comparison work on the full value, while printing drops the fraction, so passing a size through
 * its text can make it smaller.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ContainerPersistence/MemorySize.h"
#include "JSONCoding/JSONCoding.h"

using namespace ContainerPersistence;

namespace {

TEST(MemorySize, ParsesPrintsAndCounts) {
  struct Case {
    std::string text;
    double value;
    InformationUnit unit;
    std::string printed;
    std::uint64_t bytes;
  };
  // Suffixes count in powers of 1024, whether written k, kb or kib. Case and surrounding white
  // space are ignored, including the no-break and ideographic spaces. 1.5g counts as 1.5 x
  // 1073741824 = 1610612736 bytes but prints as 1gb.
  const Case cases[] = {
      {"2048MB", 2048, InformationUnit::mebibytes, "2048mb", 2'147'483'648ULL},
      {"1g", 1, InformationUnit::gibibytes, "1gb", 1'073'741'824ULL},
      {"  1 GiB ", 1, InformationUnit::gibibytes, "1gb", 1'073'741'824ULL},
      {"\t1\u00a0gib\u3000", 1, InformationUnit::gibibytes, "1gb", 1'073'741'824ULL},
      {"1024", 1024, InformationUnit::bytes, "1024b", 1024},
      {"1.5g", 1.5, InformationUnit::gibibytes, "1gb", 1'610'612'736ULL},
      {"0.5k", 0.5, InformationUnit::kibibytes, "0kb", 512},
      {"1kb", 1, InformationUnit::kibibytes, "1kb", 1024},
      {"3 tb", 3, InformationUnit::tebibytes, "3tb", 3'298'534'883'328ULL},
      {"2P", 2, InformationUnit::pebibytes, "2pb", 2'251'799'813'685'248ULL},
      {"7bb", 7, InformationUnit::bytes, "7b", 7},
      {"7bib", 7, InformationUnit::bytes, "7b", 7},
      {".5m", 0.5, InformationUnit::mebibytes, "0mb", 524'288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MemorySize size(c.text);
    EXPECT_EQ(size.measurement().value, c.value);
    EXPECT_EQ(size.measurement().unit, c.unit);
    EXPECT_EQ(size.formatted(), c.printed);
    EXPECT_EQ(size.description(), c.printed);
    EXPECT_EQ(size.toUInt64(InformationUnit::bytes), c.bytes);
    // The printed form is always read again.
    EXPECT_NO_THROW(MemorySize{size.formatted()});
  }
}

TEST(MemorySize, CountsInOtherUnitsRoundHalvesAwayFromZero) {
  EXPECT_EQ(MemorySize("1g").toUInt64(InformationUnit::mebibytes), 1024u);
  EXPECT_EQ(MemorySize("1.5g").toUInt64(InformationUnit::mebibytes), 1536u);
  // Half a byte rounds up to 1, while 0.4 rounds down to 0.
  EXPECT_EQ(MemorySize("0.5b").toUInt64(InformationUnit::bytes), 1u);
  EXPECT_EQ(MemorySize("0.4b").toUInt64(InformationUnit::bytes), 0u);
  // InformationUnit::kilobytes is the decimal unit: 1024 / 1000 = 1.024, which rounds to 1.
  EXPECT_EQ(MemorySize("1k").toUInt64(InformationUnit::kilobytes), 1u);
  EXPECT_EQ(MemorySize("1k").toUInt64(InformationUnit::bits), 8192u);
  // 20000 x 2^50 is about 2.25e19, above the 64-bit maximum of about 1.84e19. The call must throw,
  // not wrap around.
  EXPECT_THROW(MemorySize("20000p").toUInt64(InformationUnit::bytes), std::overflow_error);
}

TEST(MemorySize, EqualityComparesBytes) {
  EXPECT_EQ(MemorySize("1g"), MemorySize("1024m"));
  EXPECT_EQ(MemorySize("1g"), MemorySize("1 gib"));
  EXPECT_EQ(MemorySize("1g"), MemorySize("1GB"));
  // 1000m is 1048576000 bytes, short of the 1073741824 in 1g.
  EXPECT_NE(MemorySize("1g"), MemorySize("1000m"));
  EXPECT_EQ(MemorySize("1kb"), MemorySize("1024"));
}

TEST(MemorySize, RefusesBadTexts) {
  // Without a leading number the size is invalid, and a sign is not part of a number. Whatever
  // follows the number is taken as the unit and quoted in lower case, so the exponent in 1e3
  // becomes the symbol e3. A space before the unit is dropped; a line break is not.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid size"},          {"   ", "invalid size"},         {"g", "invalid size"},
      {"-1g", "invalid size"},       {"1.2.3m", "invalid size"},      {".", "invalid size"},
      {"1x", "invalid symbol: x"},   {"1kbb", "invalid symbol: kbb"}, {"1 k b", "invalid symbol: k b"},
      {"1XB", "invalid symbol: xb"}, {"1e3", "invalid symbol: e3"},   {"1\nm", "invalid symbol: \nm"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      MemorySize size(text);
      ADD_FAILURE() << "parsed as " << size.formatted();
    } catch (const Measurement::ParseError& error) {
      EXPECT_EQ(error.description(), message);
      EXPECT_STREQ(error.what(), message.c_str());
    }
  }
}

TEST(MemorySize, TravelsAsTextInJSON) {
  EXPECT_EQ(JSONCoding::encode(MemorySize("2048MB")), "\"2048mb\"");
  EXPECT_EQ(JSONCoding::decode<MemorySize>("\"1.5g\""), MemorySize("1.5g"));
  // Only the whole part in its own unit is written.
  EXPECT_EQ(JSONCoding::decode<MemorySize>(JSONCoding::encode(MemorySize("1.5g"))), MemorySize("1g"));
  EXPECT_EQ(JSONCoding::decode<MemorySize>(JSONCoding::encode(MemorySize("3 TiB"))), MemorySize("3t"));
  // A string with a bad size raises the size parser's error. A JSON number never gets that far and
  // is a decoding error.
  EXPECT_THROW(JSONCoding::decode<MemorySize>("\"1x\""), Measurement::ParseError);
  EXPECT_THROW(JSONCoding::decode<MemorySize>("12"), JSONCoding::DecodingError);
}

TEST(Parsers, ParseBool) {
  // Only the full words and their first letters count, in either case. Anything else gives no
  // value instead of false, and the text is not trimmed.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"TRUE", true},      {"T", true},
      {"true", true},      {"False", false},
      {"f", false},        {"yes", std::nullopt},
      {"1", std::nullopt}, {" true", std::nullopt},
      {"", std::nullopt},  {"truee", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Parsers::parseBool(text), expected) << text;
}

}  // namespace
