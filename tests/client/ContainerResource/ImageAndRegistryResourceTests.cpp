/*
 * Pins how image and registry resources derive their ids, labels and dates, what their JSON holds,
 * and which names they accept. The image tests build their resources through the image helper and
 * send them through the encode and decode helpers of recordtests. The registry tests start from a
 * RegistryInfo or from literal JSON. Decoding failures are mostly compared as complete text, so a
 * change in the wording of an error breaks these tests too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ContainerResource/ImageResource.h"
#include "ContainerResource/RegistryResource.h"
#include "RecordTestSupport.h"

namespace {

using namespace ContainerResource;

// 64 hex digits without the algorithm prefix; the tests put sha256: in front to form a digest and
// expect this bare part back as the id.
const std::string kHex = "1bc04b5291c26a46d918139138b992d2de976d6851d0893b0476b85bfbdfc6e6";

// Builds an image that is fixed apart from its digest and annotations: creation date 7, the full
// docker.io reference as its name, and no variants. Without a displayReference the resource shows
// the configuration's name.
ImageResource image(const std::string& digest, std::optional<std::map<std::string, std::string>> annotations,
                    std::optional<std::string> displayReference = std::nullopt) {
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = "application/vnd.oci.image.index.v1+json";
  descriptor.digest = digest;
  descriptor.size = 10;
  descriptor.annotations = std::move(annotations);
  return ImageResource(
      ImageResource::ImageConfiguration(JSONCoding::Date{7}, "docker.io/library/alpine:3.20", descriptor), {},
      std::move(displayReference));
}

// The split is at the first colon only, so a:b:c gives b:c. A digest with no colon is used whole,
// and a lone colon gives an empty id rather than an error.
TEST(ImageResources, IdIsTheDigestAfterItsFirstColon) {
  struct Case {
    std::string digest;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"sha256:" + kHex, kHex},
      {"nocolon", "nocolon"},
      {"a:b:c", "b:c"},
      {":", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(image(c.digest, std::nullopt).id(), c.id) << c.digest;
}

// One bad annotation costs the image its whole label set: a valid key next to Upper yields 0
// labels, not 1. The failure stays silent, so an image with odd annotations can still be built and
// listed.
TEST(ImageResources, LabelsAreTheValidatedAnnotations) {
  struct Case {
    std::optional<std::map<std::string, std::string>> annotations;
    std::size_t labels;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {std::map<std::string, std::string>{{"org.opencontainers.image.ref.name", "3.20"}}, 1},
      {std::map<std::string, std::string>{{"org.opencontainers.image.ref.name", "3.20"}, {"Upper", "x"}}, 0},
      {std::map<std::string, std::string>{{"k", std::string(5000, 'v')}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(image("sha256:" + kHex, c.annotations).labels().size(), c.labels);
}

// The display reference lives only in memory. Encoding leaves it out, so a decoded image falls
// back to the full name from its configuration.
TEST(ImageResources, DisplayReferenceDoesNotTravel) {
  EXPECT_EQ(image("sha256:" + kHex, std::nullopt).displayReference(), "docker.io/library/alpine:3.20");
  ImageResource shortened = image("sha256:" + kHex, std::nullopt, "alpine:3.20");
  EXPECT_EQ(shortened.displayReference(), "alpine:3.20");
  std::string text = recordtests::encode(shortened);
  // The quotes are part of the search text. Without them the check would hit the tail of the full
  // reference, which also ends in alpine:3.20.
  EXPECT_EQ(text.find("\"alpine:3.20\""), std::string::npos) << text;
  auto back = recordtests::decode<ImageResource>(text);
  EXPECT_EQ(back.displayReference(), "docker.io/library/alpine:3.20");
  EXPECT_EQ(back.name(), "docker.io/library/alpine:3.20");
  EXPECT_EQ(back.creationDate(), JSONCoding::Date{7});
  EXPECT_TRUE(back.variants().empty());
  EXPECT_NE(text.find(R"("variants":[])"), std::string::npos);

  // The id is written out but not trusted on the way back in: a changed id of 0000 is ignored and
  // the value is worked out from the digest again.
  JSONCoding::Json json = JSONCoding::parse(text);
  json["id"] = "0000";
  EXPECT_EQ(recordtests::decode<ImageResource>(json.dump()).id(), kHex);
  // An empty variants list is written as [] and must be present when read; leaving it out is an
  // error, not an empty list.
  json.erase("variants");
  EXPECT_EQ(recordtests::decodeFailure<ImageResource>(json.dump()),
            "decoding: keyNotFound: No value associated with key \"variants\".");
}

// A configuration takes its name and descriptor from the image description, while the creation
// date comes from the caller. The rest of the test removes one member at a time from a variant and
// from a configuration to show that none has a default.
TEST(ImageResources, ConfigurationFromADescriptionAndVariantMembers) {
  auto description = recordtests::sampleImage();
  ImageResource::ImageConfiguration configuration(description, JSONCoding::Date{3});
  EXPECT_EQ(configuration.name, description.reference());
  EXPECT_EQ(configuration.descriptor, description.descriptor());
  EXPECT_EQ(configuration.creationDate(), JSONCoding::Date{3});

  const std::string variant =
      R"({"platform":{"os":"linux","architecture":"amd64"},"digest":"sha256:)" + kHex +
      R"(","size":12,"config":{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}})";
  auto decoded = recordtests::decode<ImageResource::Variant>(variant);
  EXPECT_EQ(decoded.platform().architecture(), "amd64");
  EXPECT_EQ(decoded.size(), 12);
  EXPECT_EQ(decoded.config().os, "linux");
  for (const char* key : {"platform", "digest", "size", "config"}) {
    // Parsed afresh in each round, so exactly one member is missing at a time.
    JSONCoding::Json json = JSONCoding::parse(variant);
    json.erase(key);
    EXPECT_NE(recordtests::decodeFailure<ImageResource::Variant>(json.dump()), "no error") << key;
  }
  for (const char* key : {"creationDate", "name", "descriptor"}) {
    JSONCoding::Json json = JSONCoding::toJson(configuration);
    json.erase(key);
    EXPECT_EQ(recordtests::decodeFailure<ImageResource::ImageConfiguration>(json.dump()),
              "decoding: keyNotFound: No value associated with key \"" + std::string(key) + "\".");
  }
}

TEST(ImageResources, NamesAreImageReferences) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Upper case, an empty tag after the colon, a leading ../ and a 500 character name are refused,
  // while a registry host with a port in front of the path is fine.
  const std::vector<Case> cases = {
      {"alpine:3.20", true},
      {"docker.io/library/alpine", true},
      {"localhost:5000/team/app:v1", true},
      {"Alpine", false},
      {"", false},
      {"alpine:", false},
      {"../etc/passwd", false},
      {std::string(500, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageResource::nameValid(c.name), c.valid) << c.name;
  EXPECT_EQ(ImageResource::generateId().size(), 64u);
}

TEST(RegistryHosts, Rule) {
  struct Case {
    std::string host;
    bool valid;
  };
  // A port is checked for being digits only, not for its range, so host:1234567 passes while
  // host:80a and an empty port fail. IPv6 addresses need brackets and may not carry a zone such as
  // %en0. The match covers the whole text, so a trailing newline or a path is refused.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"localhost:5000", true},
      {"registry-1.docker.io", true},
      {"my-registry.example.test:443", true},
      {"127.0.0.1", true},
      {"127.0.0.1:5000", true},
      {"[fd00::1]", true},
      {"[fd00::1]:5000", true},
      {"host:1234567", true},
      {"-registry.test", false},
      {"registry-.test", false},
      {"a..b", false},
      {"a.", false},
      {"my_registry", false},
      {"fd00::1", false},
      {"[fd00::1%en0]", false},
      {"[]", false},
      {"host:", false},
      {"host:80a", false},
      {"", false},
      {"host\n", false},
      {"host/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistryResource::nameValid(c.host), c.valid) << c.host;
}

TEST(RegistryResources, FromAKeychainEntry) {
  using namespace std::chrono;
  // JSONCoding::Date counts seconds from 978307200 on the Unix clock, the start of 2001 in UTC.
  // The created time therefore reads back as 1000, and the modified time, 50 seconds later, as
  // 1050.
  system_clock::time_point created = system_clock::time_point(seconds(978307200 + 1000));
  system_clock::time_point modified = created + seconds(50);
  // The modified time is passed before the created one; swapping them would still compile and
  // exchange the two dates.
  VantrelOS::RegistryInfo info("registry.example.test", "ci", modified, created);
  RegistryResource resource(info);
  EXPECT_EQ(resource.id(), "registry.example.test");
  EXPECT_EQ(resource.name(), "registry.example.test");
  EXPECT_EQ(resource.username(), "ci");
  EXPECT_EQ(resource.creationDate(), JSONCoding::Date{1000});
  EXPECT_EQ(resource.modificationDate(), JSONCoding::Date{1050});
  EXPECT_TRUE(resource.labels().empty());
  EXPECT_EQ(
      recordtests::encode(resource),
      R"({"id":"registry.example.test","name":"registry.example.test","username":"ci","creationDate":1000,)"
      R"("modificationDate":1050,"labels":{}})");
}

// Decoding does not apply the host rule to the name, so a stored entry named Not A Host! still
// loads. Labels are the exception to the title: they go through the key rule and a bad key stops
// the decoding.
TEST(RegistryResources, EveryMemberRequiredAndNothingElseChecked) {
  const std::string full =
      R"({"id":"a","name":"Not A Host!","username":"u","creationDate":1,"modificationDate":2,)"
      R"("labels":{}})";
  auto resource = recordtests::decode<RegistryResource>(full);
  EXPECT_EQ(resource.id(), "a");
  EXPECT_EQ(resource.name(), "Not A Host!");
  for (const char* key : {"id", "name", "username", "creationDate", "modificationDate", "labels"}) {
    JSONCoding::Json json = JSONCoding::parse(full);
    json.erase(key);
    EXPECT_EQ(recordtests::decodeFailure<RegistryResource>(json.dump()),
              "decoding: keyNotFound: No value associated with key \"" + std::string(key) + "\".");
  }
  JSONCoding::Json json = JSONCoding::parse(full);
  json["labels"] = {{"BAD", "x"}};
  EXPECT_EQ(recordtests::decodeFailure<RegistryResource>(json.dump()),
            "label: invalid_label_key_content (key: \"BAD\")");
  EXPECT_EQ(RegistryResource::generateId().size(), 64u);
}

}  // namespace
