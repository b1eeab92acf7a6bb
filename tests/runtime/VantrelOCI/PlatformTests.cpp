/*
 * Pins how VantrelOCI::Platform turns text, constructor arguments and JSON into an operating
 * system, architecture and variant. The text and JSON tests walk tables of inputs, and refusals
 * are caught as VantrelError with code and message compared exactly. Equality, Platform::matches
 * and createPlatformMatcher are tested apart because they treat spelling differences differently:
 * equality sees through "aarch64", while matches compares the stored text. The last test depends
 * on the machine it runs on and takes its expectation from uname and normalizeArch. The tests
 * share no state.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <unordered_set>

#include "JSONCoding/JSONCoding.h"
#include "OCITesting.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Platform.h"

using VantrelOCI::Platform;

namespace {

using ocitesting::none;

// Several spellings end in one form: "linux/aarch64" and "linux/arm64/8" both become arm64 with
// variant v8. The description leaves out v8 for arm64 but keeps v7 for arm, and amd64/v1 ends with
// no variant at all. Leading slashes are dropped, so "//linux/amd64" still parses.
TEST(Platform, ParsesTextForms) {
  struct Case {
    std::string text;
    std::string architecture;
    std::optional<std::string> variant;
    std::string description;
  };
  const Case cases[] = {
      {"linux/arm64", "arm64", "v8", "linux/arm64"},       {"linux/aarch64", "arm64", "v8", "linux/arm64"},
      {"linux/arm64/8", "arm64", "v8", "linux/arm64"},     {"linux/arm64/v8", "arm64", "v8", "linux/arm64"},
      {"linux/arm", "arm", "v7", "linux/arm/v7"},          {"linux/armhf", "arm", "v7", "linux/arm/v7"},
      {"linux/armel", "arm", "v7", "linux/arm/v7"},        {"linux/armel/v6", "arm", "v6", "linux/arm/v6"},
      {"linux/arm/v5", "arm", "v5", "linux/arm/v5"},       {"linux/amd64", "amd64", none, "linux/amd64"},
      {"linux/x86_64", "amd64", none, "linux/amd64"},      {"linux/amd64/v1", "amd64", none, "linux/amd64"},
      {"linux/riscv64", "riscv64", none, "linux/riscv64"}, {"//linux/amd64", "amd64", none, "linux/amd64"},
      {"windows/amd64", "amd64", none, "windows/amd64"},
  };
  for (const auto& c : cases) {
    auto platform = Platform::from(c.text);
    EXPECT_EQ(platform.architecture(), c.architecture) << c.text;
    EXPECT_EQ(platform.variant, c.variant) << c.text;
    EXPECT_EQ(platform.description(), c.description) << c.text;
    EXPECT_FALSE(platform.osVersion || platform.osFeatures) << c.text;
  }
}

// Each message quotes a different part of the input. A missing OS or architecture quotes the whole
// text, an unknown OS just that piece, and a bad variant everything after the second slash, so
// "linux/arm/v7/x" yields "v7/x" and "linux/arm64/" yields an empty variant.
TEST(Platform, RefusesBadTextForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing OS in "},
      {"/", "missing OS in /"},
      {"Linux/amd64", "unknown OS in Linux"},
      {"linux", "missing architecture in linux"},
      {"linux/", "missing architecture in linux/"},
      {"linux/armel/v7", "invalid variant v7"},
      {"linux/amd64/v2", "invalid variant v2"},
      {"linux/riscv64/x", "invalid variant x"},
      {"linux/arm64/", "invalid variant "},
      {"linux/arm/v7/x", "invalid variant v7/x"},
  };
  for (const auto& [text, message] : cases) {
    try {
      Platform::from(text);
      // Without this line a text that parses would pass the test silently.
      ADD_FAILURE() << text << " parsed";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, message) << text;
    }
  }
}

TEST(Platform, EqualityAndHashing) {
  auto arm64 = Platform::from("linux/arm64");
  struct Case {
    Platform a;
    Platform b;
    bool equal;
  };
  // Equality uses the normalised architecture, the OS and the variant, and ignores the OS version
  // and features. An arm64 without a variant equals v8, but an arm without one does not equal v7,
  // although parsing "linux/arm" fills v7 in.
  const Case cases[] = {
      {Platform("aarch64", "linux"), arm64, true},
      {Platform("arm64", "linux", none, std::nullopt, "v9"), arm64, false},
      {Platform("arm", "linux"), Platform("arm", "linux", none, std::nullopt, "v7"), false},
      {Platform("x86_64", "linux"), Platform("amd64", "linux"), true},
      {Platform("amd64", "linux"), Platform("amd64", "darwin"), false},
      {Platform("amd64", "linux", "10.0", std::vector<std::string>{"a"}), Platform("amd64", "linux", "11.0"),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    // Equal platforms must hash alike or unordered containers would keep duplicates. Nothing is
    // asserted about the hashes of unequal ones.
    if (c.equal) {
      EXPECT_EQ(std::hash<Platform>{}(c.a), std::hash<Platform>{}(c.b)) << c.a.description();
    }
  }
  std::unordered_set<Platform> set{Platform("aarch64", "linux"), arm64,
                                   Platform("arm64", "linux", none, std::nullopt, "v8")};
  EXPECT_EQ(set.size(), 1u);
}

// The match has a direction: an asked 386 accepts an offered amd64, but not the reverse. For arm
// the offered variant must be at least the asked one, so v6 accepts v7 and v7 refuses v6. The OS
// must agree as well.
TEST(Platform, CompatibilityMatch) {
  struct Case {
    Platform asked;
    Platform offered;
    bool matches;
  };
  auto armv = [](const char* variant) {
    return Platform("arm", "linux", none, std::nullopt, std::string(variant));
  };
  const Case cases[] = {
      {Platform("386", "linux"), Platform("amd64", "linux"), true},
      {Platform("amd64", "linux"), Platform("386", "linux"), false},
      {Platform("386", "windows"), Platform("amd64", "linux"), false},
      {armv("v6"), armv("v7"), true},
      {armv("v5"), armv("v8"), true},
      {armv("v8"), armv("v7"), false},
      {armv("v7"), armv("v6"), false},
      {armv("v6"), armv("v6"), true},
      // Stored texts are compared before normalisation.
      {Platform("aarch64", "linux"), Platform("arm64", "linux"), false},
      {Platform("arm64", "linux"), Platform("arm64", "linux", none, std::nullopt, "v8"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Platform::matches(c.asked, c.offered), c.matches)
        << c.asked.description() << " ~= " << c.offered.description() << " (" << c.asked.storedArchitecture()
        << ")";
}

// An absent platform gives a matcher that takes the s390x entry too. The arm64 matcher accepts an
// entry spelled "aarch64", so it must not be replaced by a plain comparison of stored texts.
TEST(Platform, MatcherForIndexEntries) {
  auto any = VantrelOCI::createPlatformMatcher(std::nullopt);
  EXPECT_TRUE(any(Platform("s390x", "linux")));
  auto arm64 = VantrelOCI::createPlatformMatcher(Platform::from("linux/arm64"));
  EXPECT_TRUE(arm64(Platform("aarch64", "linux")));
  EXPECT_FALSE(arm64(Platform("arm64", "linux", none, std::nullopt, "v7")));
}

TEST(Platform, JSONFormWritesNormalisedArchitectureAndNoOSVersion) {
  Platform platform("aarch64", "linux", "1.0", std::vector<std::string>{"f"});
  // The whole string is compared, so key order counts. The variant is absent because none was
  // stored, even though this platform equals arm64 v8.
  EXPECT_EQ(JSONCoding::encode(platform), R"({"os":"linux","architecture":"arm64"})");
  EXPECT_EQ(JSONCoding::encode(Platform::from("linux/arm/v6")),
            R"({"os":"linux","architecture":"arm","variant":"v6"})");

  // Decoding is more lenient than parsing text: "x86_64" stays as stored, and variant v2, which
  // Platform::from refuses for amd64, is kept. Both spellings of the OS version and the unknown
  // key are ignored.
  auto read = JSONCoding::decode<Platform>(
      R"({"architecture":"x86_64","os":"linux","variant":"v2","os.version":"x","osVersion":"y","extra":1})");
  EXPECT_EQ(read.storedArchitecture(), "x86_64");
  EXPECT_EQ(read.variant, "v2");
  EXPECT_FALSE(read.osVersion || read.osFeatures);
}

// A null architecture counts as missing, and the architecture is checked before the OS, which is
// why an empty object reports the architecture.
TEST(Platform, JSONRefusals) {
  const std::pair<std::string, std::string> refused[] = {
      {R"({"os":"linux"})", "missing architecture"},
      {R"({"os":"linux","architecture":null})", "missing architecture"},
      {R"({})", "missing architecture"},
      {R"({"architecture":"amd64"})", "missing OS"},
  };
  for (const auto& [text, message] : refused) {
    try {
      JSONCoding::decode<Platform>(text);
      ADD_FAILURE() << text << " decoded";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, message) << text;
    }
  }
  // A value of the wrong JSON type is a DecodingError, unlike the missing keys above, which raise
  // VantrelError.
  EXPECT_THROW(JSONCoding::decode<Platform>(R"({"os":"linux","architecture":5})"), JSONCoding::DecodingError);
  EXPECT_THROW(JSONCoding::decode<Platform>(R"({"os":"linux","architecture":"arm","variant":[]})"),
               JSONCoding::DecodingError);
}

TEST(Platform, CurrentIsTheHostsLinuxPlatform) {
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  auto expected = VantrelOCI::normalizeArch(name.machine);
  auto current = Platform::current();
  EXPECT_EQ(current.os(), "linux");
  EXPECT_EQ(current.architecture(), expected.architecture);
  EXPECT_EQ(current.variant, expected.defaultVariant);
  // The expectation above comes from normalizeArch itself, so these fixed strings check the two
  // named machines independently. Other machines skip them.
  std::string machine = name.machine;
  if (machine == "x86_64") {
    EXPECT_EQ(current.description(), "linux/amd64");
  }
  if (machine == "aarch64") {
    EXPECT_EQ(current.description(), "linux/arm64");
  }
}

}  // namespace
