/*
 * Checks the platform value in its JSON form, as enum cases read from text, and as an OCI
 * platform. The accepted spellings are exact: "arm64" and "amd64" are read, while aliases and
 * other letter cases are refused.
 */
#include <gtest/gtest.h>

#include "JSONCoding/JSONCoding.h"
#include "Vantrel/SystemPlatform.h"

using Vantrel::SystemPlatform;

namespace {

TEST(SystemPlatform, NamedValuesEncodeAndDecode) {
  // Compared as text, so the key order (os first) and the absence of spaces are part of what is
  // tested.
  EXPECT_EQ(JSONCoding::encode(SystemPlatform::linuxArm), R"({"os":"linux","architecture":"arm64"})");
  EXPECT_EQ(JSONCoding::decode<SystemPlatform>(R"({"os":"linux","architecture":"arm64"})"),
            SystemPlatform::linuxArm);
  EXPECT_EQ(JSONCoding::decode<SystemPlatform>(JSONCoding::encode(SystemPlatform::linuxAmd)),
            SystemPlatform::linuxAmd);
}

TEST(SystemPlatform, CasesAreEnumeratedInOrderAndReadFromExactTexts) {
  // The positions are checked because code that walks these arrays sees the cases in this order.
  EXPECT_EQ(SystemPlatform::allOS[0], SystemPlatform::OS::linux);
  EXPECT_EQ(SystemPlatform::allOS[1], SystemPlatform::OS::darwin);
  EXPECT_EQ(SystemPlatform::allArchitectures[0], SystemPlatform::Architecture::arm64);
  EXPECT_EQ(SystemPlatform::allArchitectures[1], SystemPlatform::Architecture::amd64);
  EXPECT_EQ(Vantrel::osFromRawValue("darwin"), SystemPlatform::OS::darwin);
  EXPECT_EQ(Vantrel::osFromRawValue("Linux"), std::nullopt);
  EXPECT_EQ(Vantrel::architectureFromRawValue("amd64"), SystemPlatform::Architecture::amd64);
  EXPECT_EQ(Vantrel::architectureFromRawValue("x86_64"), std::nullopt);
  // The hash is that of the raw text, not of the enum's underlying number.
  EXPECT_EQ(std::hash<SystemPlatform::OS>{}(SystemPlatform::OS::linux),
            std::hash<std::string_view>{}("linux"));
}

TEST(SystemPlatform, DecodingRefusesAnythingButTheExactTexts) {
  using Kind = JSONCoding::DecodingError::Kind;
  // Three kinds of refusal are kept apart: a string that names no case is corrupted data, an
  // absent key is not found, and a number in place of a string is a type mismatch.
  const std::pair<std::string, Kind> cases[] = {
      {R"({"os":"linux","architecture":"AMD64"})", Kind::dataCorrupted},
      {R"({"os":"linux","architecture":"x86_64"})", Kind::dataCorrupted},
      {R"({"os":"linux","architecture":"aarch64"})", Kind::dataCorrupted},
      {R"({"os":"windows","architecture":"amd64"})", Kind::dataCorrupted},
      {R"({"os":"linux"})", Kind::keyNotFound},
      {R"({"architecture":"amd64"})", Kind::keyNotFound},
      {R"({"os":"linux","architecture":1})", Kind::typeMismatch},
  };
  for (const auto& [text, kind] : cases) {
    try {
      JSONCoding::decode<SystemPlatform>(text);
      ADD_FAILURE() << text << " decoded";
    } catch (const JSONCoding::DecodingError& error) {
      // The text is part of the failure message because several rows expect the same kind.
      EXPECT_EQ(error.kind(), kind) << text << ": " << error.description();
    }
  }
}

TEST(SystemPlatform, OCIPlatform) {
  auto amd = SystemPlatform::linuxAmd.ociPlatform();
  EXPECT_EQ(amd.description(), "linux/amd64");
  EXPECT_EQ(amd.variant, std::nullopt);
  auto arm = SystemPlatform::linuxArm.ociPlatform();
  EXPECT_EQ(arm.os(), "linux");
  EXPECT_EQ(arm.architecture(), "arm64");
  EXPECT_EQ(arm.variant, std::nullopt);
  // The left side has no variant, yet it must equal the platform read from a text with v8: for
  // arm64 the two count as the same platform.
  EXPECT_EQ(arm, VantrelOCI::Platform::from("linux/arm64/v8"));
}

}  // namespace
