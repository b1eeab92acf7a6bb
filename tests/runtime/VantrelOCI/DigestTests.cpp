/*
 * Checks ParsedDigest from its three sources: a full "sha256:" text, a path component that may be
 * bare, and a computed SHA-256 hash. All three lead to the same 64-digit encoded part, on which
 * equality, hashing and file paths rest. Refusals are compared by their full message, so the
 * tables also fix the order in which the parser makes its checks.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "OCITesting.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"

using VantrelOCI::ParsedDigest;

namespace {

using ocitesting::hex64;

using ocitesting::refusal;

TEST(ParsedDigest, FullTextParsesAndPrintsBack) {
  auto digest = ParsedDigest::parsing("sha256:" + hex64);
  EXPECT_EQ(digest.encoded(), hex64);
  EXPECT_EQ(digest.description(), "sha256:" + hex64);
  EXPECT_EQ(ParsedDigest::algorithm, "sha256");
}

TEST(ParsedDigest, RefusalsOfFullTexts) {
  std::string upper = hex64;
  upper[10] = 'A';
  // The "é" takes two bytes, so the length is reported as 65: bytes are counted, not characters.
  std::string nonASCII = hex64.substr(0, 63) + "\xc3\xa9";  // 63 digits and "é"
  struct Case {
    std::string text;
    std::string message;
  };
  // The prefix is checked first, then the length, then the characters. The text with "é" breaks
  // both later rules and is refused for its length. The prefix is case-sensitive, and an empty
  // text leaves two spaces in the message where it would stand.
  const Case cases[] = {
      {"sha256:" + upper, "digest sha256:" + upper + " must only contain lowercase hex characters"},
      {"sha256:" + hex64.substr(1),
       "digest sha256:" + hex64.substr(1) + " must encode 64 hex characters, got 63"},
      {"sha256:" + nonASCII, "digest sha256:" + nonASCII + " must encode 64 hex characters, got 65"},
      {"sha512:" + hex64 + hex64, "digest sha512:" + hex64 + hex64 + " is not prefixed with sha256:"},
      {"SHA256:" + hex64, "digest SHA256:" + hex64 + " is not prefixed with sha256:"},
      {hex64, "digest " + hex64 + " is not prefixed with sha256:"},
      {"", "digest  is not prefixed with sha256:"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { ParsedDigest::parsing(c.text); }), c.message) << c.text;
}

TEST(ParsedDigest, PathComponentAcceptsBareOrFullDigests) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Both accepted forms must reduce to the same bare digits. Of the refused ones, the first has 62
  // digits, and the row of "g" has the right length but no hex characters.
  const Case cases[] = {
      {hex64, true},
      {"sha256:" + hex64, true},
      {hex64.substr(2), false},
      {"sha512:" + hex64, false},
      {std::string(64, 'g'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsedDigest::isValid(c.text), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(ParsedDigest::parsingPathComponent(c.text).encoded(), hex64);
      EXPECT_EQ(VantrelOCI::validatedDigestEncoding(c.text), hex64);
    } else {
      EXPECT_THROW(VantrelOCI::validatedDigestEncoding(c.text), VantrelError) << c.text;
    }
  }
  // A bare encoded part shows itself in the refusal.
  EXPECT_EQ(refusal([] { ParsedDigest::parsingPathComponent("abc"); }),
            "digest abc must encode 64 hex characters, got 3");
}

TEST(ParsedDigest, ComputedDigestsMatchKnownValuesAndCompareByEncoding) {
  // SHA-256 of "abc" (FIPS 180-2 test vector).
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ParsedDigest computed(VantrelOCI::SHA256::hash(std::string_view("abc")));
  EXPECT_EQ(computed.encoded(), abc);

  VantrelOCI::SHA256 pieces;
  // Hashing "a" and then "bc" must equal hashing "abc" at once, so the split between updates has
  // no effect.
  pieces.update(std::string_view("a"));
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(ParsedDigest(pieces.finalize()), computed);

  auto parsed = ParsedDigest::parsing("sha256:" + abc);
  auto bare = ParsedDigest::parsingPathComponent(abc);
  EXPECT_EQ(parsed, computed);
  EXPECT_EQ(bare, computed);
  std::unordered_set<ParsedDigest> set{parsed, bare, computed};
  // The set shrinks to one element only if equal digests also have equal hash values, whichever
  // way they were made.
  EXPECT_EQ(set.size(), 1u);
  EXPECT_NE(parsed, ParsedDigest::parsingPathComponent(hex64));
}

TEST(ParsedDigest, PathResolvesTheDirectorysLinks) {
  testsupport::TemporaryDirectory temporary;
  auto real = temporary / "blobs";
  std::filesystem::create_directory(real);
  auto link = temporary / "link";
  std::filesystem::create_directory_symlink(real, link);

  auto digest = ParsedDigest::parsingPathComponent(hex64);
  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // too. No file named hex64 is created: only the directory has to exist for path() to work.
  auto canonicalReal = std::filesystem::canonical(real);
  EXPECT_EQ(digest.path(link), canonicalReal / hex64);
  EXPECT_EQ(digest.path(real / "." / ".." / "blobs"), canonicalReal / hex64);
}

}  // namespace
