/*
 * Checks Manifest and Index as JSON documents: round trips, failures with their coding paths, and
 * values built in code. Both embed descriptors, so a single descriptor text is reused as config,
 * layer, subject and index entry. The two types treat an absent media type differently: a manifest
 * leaves it out again, an index writes an empty text. Encoded results are compared as text, which
 * fixes the member order as well.
 */
#include <gtest/gtest.h>

#include "JSONCoding/JSONCoding.h"
#include "OCITesting.h"
#include "VantrelOCI/Manifest.h"
#include "VantrelOCI/MediaTypes.h"

using VantrelOCI::Index;
using VantrelOCI::Manifest;

namespace {

using ocitesting::hex64;

// Its members stand in the order the encoder writes them, which lets the tests find it unchanged
// inside encoded documents. It also serves as a layer although it carries a config media type,
// since decoding does not check the type against the role.
const std::string descriptor =
    R"({"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" + hex64 + R"(","size":2})";

// The schema version is fixed at 2 and already followed by a comma, so members must be non-empty
// and have no comma at either end. Cases needing another version write out the whole document.
std::string manifest(const std::string& members) {
  return R"({"schemaVersion":2,)" + members + "}";
}

TEST(Manifest, DecodesAndEncodesAsTheDocumentSays) {
  struct Case {
    std::string name;
    std::string text;
    std::string encoded;  // empty: the same text
  };
  // The schema version is kept as a number and not checked against 2: versions 1 and 3 both decode
  // and are written back. Optional members that are null are dropped like unknown keys.
  const Case cases[] = {
      {"no media type", manifest(R"("config":)" + descriptor + R"(,"layers":[])"), ""},
      {"every member",
       manifest(R"("mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" + descriptor +
                R"(,"layers":[)" + descriptor + "," + descriptor + R"(],"annotations":{"a":"b"},"subject":)" +
                descriptor + R"(,"artifactType":"t")"),
       ""},
      {"schema version 1", R"({"schemaVersion":1,"config":)" + descriptor + R"(,"layers":[]})", ""},
      {"schema version 3 and nulls and unknown keys",
       R"({"schemaVersion":3,"mediaType":null,"config":)" + descriptor +
           R"(,"layers":[],"annotations":null,"subject":null,"artifactType":null,"extra":[1]})",
       R"({"schemaVersion":3,"config":)" + descriptor + R"(,"layers":[]})"},
  };
  for (const auto& c : cases) {
    auto decoded = JSONCoding::decode<Manifest>(c.text);
    EXPECT_EQ(JSONCoding::encode(decoded), c.encoded.empty() ? c.text : c.encoded) << c.name;
  }
  // The first case must stay the one without a media type, because it is picked here by position.
  auto bare = JSONCoding::decode<Manifest>(cases[0].text);
  EXPECT_EQ(bare.mediaType, std::nullopt);
  EXPECT_TRUE(bare.layers.empty());
}

// An absent or null media type becomes an empty text instead of an absent value. Writing such an
// index back therefore adds a member that the source did not have.
TEST(Index, MissingMediaTypeIsWrittenBackEmpty) {
  auto index = JSONCoding::decode<Index>(R"({"schemaVersion":2,"manifests":[]})");
  EXPECT_EQ(index.mediaType, "");
  EXPECT_EQ(JSONCoding::encode(index), R"({"schemaVersion":2,"mediaType":"","manifests":[]})");
  auto nullType = JSONCoding::decode<Index>(R"({"schemaVersion":2,"mediaType":null,"manifests":[]})");
  EXPECT_EQ(nullType.mediaType, "");
}

TEST(Index, DockerManifestListDecodesIntoAnIndex) {
  // The platform lists architecture before os, the reverse of the order our encoder uses, and is
  // still read by name.
  std::string list =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json",)"
      R"("manifests":[{"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("digest":"sha256:)" +
      hex64 +
      R"(","size":528,"platform":{"architecture":"arm","os":"linux",)"
      R"("variant":"v7"}}]})";
  auto index = JSONCoding::decode<Index>(list);
  EXPECT_EQ(index.mediaType, VantrelOCI::MediaTypes::dockerManifestList);
  ASSERT_EQ(index.manifests.size(), 1u);
  EXPECT_EQ(index.manifests[0].mediaType, VantrelOCI::MediaTypes::dockerManifest);
  EXPECT_EQ(index.manifests[0].platform->description(), "linux/arm/v7");
}

TEST(Index, ReplacedManifestsAreWrittenWithTheOtherMembersKept) {
  auto index = JSONCoding::decode<Index>(
      R"({"schemaVersion":2,"mediaType":"m","manifests":[],"annotations":{"k":"v"},"artifactType":"t"})");
  // Changing the decoded list is enough to alter the document: encoding picks up the new entry,
  // and the annotations and artifact type stay as read.
  index.manifests.push_back(JSONCoding::decode<VantrelOCI::Descriptor>(descriptor));
  EXPECT_EQ(JSONCoding::encode(index), R"({"schemaVersion":2,"mediaType":"m","manifests":[)" + descriptor +
                                           R"(],"annotations":{"k":"v"},"artifactType":"t"})");
}

TEST(ManifestAndIndex, DecodingFailures) {
  using Kind = JSONCoding::DecodingError::Kind;
  struct Case {
    bool isIndex;
    std::string text;
    Kind kind;
    JSONCoding::CodingPath path;
  };
  // An absent "layers" is keyNotFound with an empty path, but a null one is valueNotFound at
  // "layers". A schema version in quotes is not converted. The digest "sha256:x" shows that
  // descriptor validation also runs inside a layer, with the path extended down to the member. For
  // an index, both the schema version and the manifests are required.
  const Case cases[] = {
      {false, manifest(R"("config":)" + descriptor), Kind::keyNotFound, {}},
      {false, manifest(R"("config":)" + descriptor + R"(,"layers":null)"), Kind::valueNotFound, {"layers"}},
      {false, manifest(R"("layers":[])"), Kind::keyNotFound, {}},
      {false,
       R"({"schemaVersion":"2","config":)" + descriptor + R"(,"layers":[]})",
       Kind::typeMismatch,
       {"schemaVersion"}},
      {false,
       manifest(R"("config":)" + descriptor +
                R"(,"layers":[{"mediaType":"m","digest":"sha256:x","size":1}])"),
       Kind::dataCorrupted,
       {"layers", "Index 0", "digest"}},
      {true, R"({"schemaVersion":2})", Kind::keyNotFound, {}},
      {true, R"({"schemaVersion":2,"manifests":{}})", Kind::typeMismatch, {"manifests"}},
      {true, R"({"manifests":[]})", Kind::keyNotFound, {}},
  };
  for (const auto& c : cases) {
    try {
      // The decoded value is not needed: either call is expected to throw before the failure below
      // is recorded.
      if (c.isIndex)
        JSONCoding::decode<Index>(c.text);
      else
        JSONCoding::decode<Manifest>(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text << ": " << error.description();
      EXPECT_EQ(error.codingPath(), c.path) << c.text << ": " << error.description();
    }
  }
}

TEST(ManifestAndIndex, BuiltDocumentsEncodeInMemberOrder) {
  auto config = JSONCoding::decode<VantrelOCI::Descriptor>(descriptor);
  // Values are given in declaration order. The three trailing empty ones are annotations, subject
  // and artifact type, none of which may show up in the text.
  Manifest built{2,
                 std::string(VantrelOCI::MediaTypes::imageManifest),
                 config,
                 {config},
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
  EXPECT_EQ(JSONCoding::encode(built),
            manifest(R"("mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" + descriptor +
                     R"(,"layers":[)" + descriptor + "]"));
  // Here the subject is set and only the artifact type is empty, so the output must end right
  // after the subject.
  Index index{2,        std::string(VantrelOCI::MediaTypes::index),
              {config}, std::map<std::string, std::string>{{"a", "b"}},
              config,   std::nullopt};
  EXPECT_EQ(JSONCoding::encode(index),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
            R"("manifests":[)" +
                descriptor + R"(],"annotations":{"a":"b"},"subject":)" + descriptor + "}");
}

}  // namespace
