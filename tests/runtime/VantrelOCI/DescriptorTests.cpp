/*
 * Checks how Descriptor is read from JSON, written back, compared and filtered by platform. Most
 * tests build their input as text with document() or as a Descriptor value, then look at the
 * decoded members, the encoded text or the error thrown. Encoded text is compared character by
 * character, so member order and the leaving out of absent members are part of what is fixed here.
 * Validation of digest and size happens during decoding, which is why those refusals carry a
 * coding path.
 */
#include <gtest/gtest.h>

#include "JSONCoding/JSONCoding.h"
#include "OCITesting.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Descriptor.h"

using VantrelOCI::Descriptor;
using VantrelOCI::Platform;

namespace {

using ocitesting::digest;
using ocitesting::hex64;

// The size is pasted in as raw JSON, so a caller can pass "-1" or a quoted "\"1\"" to get an
// invalid or mistyped member. Text in extra must start with its own comma, because it follows the
// size directly.
std::string document(const std::string& digestText, const std::string& size, const std::string& extra = "") {
  return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + digestText + R"(","size":)" +
         size + extra + "}";
}

// A null "urls" reads as absent and the unknown "other" is ignored, so neither appears in the
// encoded text. A size of 0 is accepted.
TEST(Descriptor, ReadsAndWritesTheRequiredMembersOnly) {
  auto descriptor = JSONCoding::decode<Descriptor>(document(digest, "0", R"(,"urls":null,"other":true)"));
  EXPECT_EQ(descriptor.digest, digest);
  EXPECT_EQ(descriptor.size, 0);
  EXPECT_FALSE(descriptor.urls || descriptor.annotations || descriptor.platform || descriptor.artifactType);
  EXPECT_EQ(JSONCoding::encode(descriptor), document(digest, "0"));
}

TEST(Descriptor, RoundTripsEveryMemberInOrder) {
  // The values are positional, so they must follow the declaration order of the members. The size
  // is the largest signed 64-bit value, which a detour through a double would round. The URLs are
  // deliberately unsorted, to show that their order is kept.
  Descriptor descriptor{"application/vnd.oci.image.manifest.v1+json",
                        digest,
                        9223372036854775807,
                        std::vector<std::string>{"https://b", "https://a"},
                        std::map<std::string, std::string>{{"org.opencontainers.image.ref.name", "latest"}},
                        Platform::from("linux/arm/v6"),
                        "application/vnd.example"};
  std::string text = JSONCoding::encode(descriptor);
  EXPECT_EQ(
      text,
      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + digest +
          R"(","size":9223372036854775807,"urls":["https://b","https://a"],)"
          R"("annotations":{"org.opencontainers.image.ref.name":"latest"},)"
          R"("platform":{"os":"linux","architecture":"arm","variant":"v6"},"artifactType":"application/vnd.example"})");
  EXPECT_EQ(JSONCoding::decode<Descriptor>(text), descriptor);
}

TEST(Descriptor, RefusesUnusableDigestsAndSizes) {
  // Replacing the last digit keeps the length at 64, so the refusal concerns the character and not
  // the count.
  std::string upper = "sha256:" + hex64.substr(0, 63) + "A";
  struct Case {
    std::string text;
    std::string path;
    std::string debugDescription;
  };
  // The digest messages embed the whole text of the underlying VantrelError, code name and quotes
  // included, so a change of wording in the digest parser also shows up here. The sha512 case has
  // 64 valid digits and fails on its prefix alone.
  const Case cases[] = {
      {document(digest, "-1"), "size", "content size cannot be negative, got -1"},
      {document(upper, "1"), "digest",
       "invalid content digest: invalidArgument: \"digest " + upper +
           " must only contain lowercase hex characters\""},
      {document("sha512:" + hex64, "1"), "digest",
       "invalid content digest: invalidArgument: \"digest sha512:" + hex64 +
           " is not prefixed with sha256:\""},
  };
  for (const auto& c : cases) {
    try {
      JSONCoding::decode<Descriptor>(c.text);
      // Reached only when decoding returns normally. An exception of another type is not caught
      // below and fails the test by itself.
      ADD_FAILURE() << c.text << " decoded";
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(error.kind(), JSONCoding::DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(error.codingPath(), JSONCoding::CodingPath{c.path});
      EXPECT_EQ(error.debugDescription(), c.debugDescription);
    }
  }
}

TEST(Descriptor, DecoderErrorsForMissingOrMistypedMembers) {
  using Kind = JSONCoding::DecodingError::Kind;
  // The first three documents lack digest, size and mediaType in turn. The last three show that a
  // quoted size is not converted to a number, and that an optional member of the wrong type is an
  // error instead of being treated as absent.
  const std::pair<std::string, Kind> cases[] = {
      {R"({"mediaType":"m","size":1})", Kind::keyNotFound},
      {R"({"mediaType":"m","digest":")" + digest + R"("})", Kind::keyNotFound},
      {R"({"digest":")" + digest + R"(","size":1})", Kind::keyNotFound},
      {document(digest, "\"1\""), Kind::typeMismatch},
      {document(digest, "1", R"(,"urls":"https://a")"), Kind::typeMismatch},
      {document(digest, "1", R"(,"annotations":{"a":1})"), Kind::typeMismatch},
  };
  for (const auto& [text, kind] : cases) {
    try {
      JSONCoding::decode<Descriptor>(text);
      ADD_FAILURE() << text << " decoded";
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(error.kind(), kind) << text << ": " << error.description();
    }
  }
}

// An incomplete platform surfaces as a VantrelError with its own message, whereas a bad digest is
// wrapped into a DecodingError. Callers of decode therefore have to expect both types.
TEST(Descriptor, PlatformRefusalPassesThrough) {
  try {
    JSONCoding::decode<Descriptor>(document(digest, "1", R"(,"platform":{"os":"linux"})"));
    ADD_FAILURE() << "decoded";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.message, "missing architecture");
  }
}

TEST(Descriptor, Equality) {
  Descriptor base{"m",
                  digest,
                  1,
                  std::vector<std::string>{"a", "b"},
                  std::nullopt,
                  Platform("arm64", "linux", "1"),
                  std::nullopt};
  Descriptor otherOSVersion = base;
  // Equal to the base despite two differences: "aarch64" counts as "arm64", and the third
  // argument, "1" against "2", takes no part in the comparison.
  otherOSVersion.platform = Platform("aarch64", "linux", "2");
  Descriptor reordered = base;
  reordered.urls = std::vector<std::string>{"b", "a"};
  Descriptor emptyAnnotations = base;
  // An empty map is not the same as no map, so this copy must differ from the base.
  emptyAnnotations.annotations = std::map<std::string, std::string>{};
  Descriptor withArtifact = base;
  withArtifact.artifactType = "t";

  EXPECT_EQ(base, otherOSVersion);
  EXPECT_NE(base, reordered);
  EXPECT_NE(base, emptyAnnotations);
  EXPECT_NE(base, withArtifact);
}

TEST(Descriptor, FilterPlatformsKeepsUnplatformedAndAcceptedInOrder) {
  // The name goes into mediaType, where the names lambda reads it back to identify the entries
  // that were kept.
  auto make = [](std::string name, std::optional<Platform> platform) {
    return Descriptor{std::move(name),     digest,      1, std::nullopt, std::nullopt,
                      std::move(platform), std::nullopt};
  };
  std::vector<Descriptor> all{make("amd", Platform::from("linux/amd64")), make("none1", std::nullopt),
                              make("arm", Platform::from("linux/arm64")), make("none2", std::nullopt)};
  auto names = [](const std::vector<Descriptor>& list) {
    std::vector<std::string> result;
    for (const auto& d : list) result.push_back(d.mediaType);
    return result;
  };
  EXPECT_EQ(names(VantrelOCI::filterPlatforms(VantrelOCI::createPlatformMatcher(Platform("aarch64", "linux")),
                                              all)),
            (std::vector<std::string>{"none1", "arm", "none2"}));
  // A matcher that refuses every platform still leaves the entries without one, so they are kept
  // without regard to its answer.
  EXPECT_EQ(names(VantrelOCI::filterPlatforms([](const Platform&) { return false; }, all)),
            (std::vector<std::string>{"none1", "none2"}));
}

}  // namespace
