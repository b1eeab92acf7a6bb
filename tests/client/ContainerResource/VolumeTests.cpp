/*
 * Covers volume names, the JSON form of a volume configuration, the resource built around a
 * configuration, and the error texts. The configuration is the stored record, and the resource
 * takes its id, name, date and anonymity from it. Decoding is lenient about dates, labels and
 * options but strict about the four text members, and the tables show both sides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/Volume.h"
#include "RecordTestSupport.h"

namespace {

using namespace ContainerResource;

TEST(VolumeNames, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The first character has to be a letter or digit, so a name made only of dots is refused, and
  // the length stops at 255. A trailing line end is refused too, although some regular expression
  // engines let $ match before it. The zero byte needs the explicit length of 3 to be part of the
  // name.
  const std::vector<Case> cases = {
      {"a", true},
      {"A", true},
      {"0", true},
      {"my_vol.1-x", true},
      {VolumeStorage::generateAnonymousVolumeName(), true},
      {std::string(255, 'v'), true},
      {"", false},
      {"_vol", false},
      {".vol", false},
      {"-vol", false},
      {"my vol", false},
      {"vol\xc3\xa9", false},
      {std::string(256, 'v'), false},
      {"..", false},
      {"a/../b", false},
      {"vol\n", false},
      {std::string("v\0l", 3), false},
  };
  // Two functions answer the same question, so each name goes through both to keep them in step.
  for (const auto& c : cases) {
    EXPECT_EQ(VolumeStorage::isValidVolumeName(c.name), c.valid) << c.name;
    EXPECT_EQ(VolumeResource::nameValid(c.name), c.valid) << c.name;
  }
  EXPECT_EQ(VolumeResource::volumeNamePattern, "^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  // 1 shifted by 39 is 549755813888 bytes, which is 512 GiB.
  EXPECT_EQ(VolumeStorage::defaultVolumeSizeBytes, 1ULL << 39);
}

TEST(VolumeNames, AnonymousNamesAreLowerCaseUUIDs) {
  std::string name = VolumeStorage::generateAnonymousVolumeName();
  // 32 hex digits and 4 hyphens make the 36 characters.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), std::string::npos) << name;
  EXPECT_NE(VolumeStorage::generateAnonymousVolumeName(), name);
}

TEST(VolumeConfigurations, CreationDateFallsBackToTheOlderKeyThenTheEpoch) {
  // The object is left open here: each case supplies the remaining members, starting with a comma,
  // together with the closing brace.
  const std::string head = R"({"name":"v","driver":"local","format":"ext4","source":"/s")";
  struct Case {
    std::string members;
    std::string result;  // the record written back, or the failure
  };
  const std::string tail = R"("labels":{},"options":{}})";
  // The slash of the source is written back as \/, so the expected text differs from the input
  // there.
  const std::string written =
      R"({"name":"v","driver":"local","format":"ext4","source":"\/s","creationDate":)";
  // creationDate wins over createdAt when both are present, and null counts as absent. With
  // neither, the date is the Unix epoch counted in seconds from the start of 2001: 11323 days of
  // 86400 seconds before it, hence -978307200. The date is always written under the newer key.
  // Labels that break the label rules are kept as they are at this level.
  const std::vector<Case> cases = {
      {R"(,"createdAt":100})", written + "100," + tail},
      {R"(,"creationDate":5,"createdAt":100})", written + "5," + tail},
      {R"(,"creationDate":null,"createdAt":100})", written + "100," + tail},
      {"}", written + "-978307200," + tail},
      {R"(,"labels":null,"options":null})", written + "-978307200," + tail},
      {R"(,"sizeInBytes":0})", written + R"(-978307200,"labels":{},"options":{},"sizeInBytes":0})"},
      {R"(,"sizeInBytes":-1})",
       "decoding: dataCorrupted at sizeInBytes: Parsed JSON number <-1> does not fit in UInt64."},
      {R"(,"sizeInBytes":1.5})",
       "decoding: dataCorrupted at sizeInBytes: Parsed JSON number <1.5> does not fit in UInt64."},
      {R"(,"createdAt":"yesterday"})",
       "decoding: typeMismatch at createdAt: Expected to decode Double but found a string instead."},
      {R"(,"labels":{"Not A Label Key":"kept"}})",
       written + R"(-978307200,"labels":{"Not A Label Key":"kept"},"options":{}})"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      outcome = recordtests::roundTrip<VolumeConfiguration>(head + c.members);
    } catch (const JSONCoding::DecodingError& error) {
      outcome = "decoding: " + error.description();
    }
    EXPECT_EQ(outcome, c.result) << c.members;
  }
  for (const char* key : {"name", "driver", "format", "source"}) {
    // A fresh object is parsed for each key, so exactly one required member is missing each time.
    JSONCoding::Json json = JSONCoding::parse(head + "}");
    json.erase(key);
    EXPECT_EQ(recordtests::decodeFailure<VolumeConfiguration>(json.dump()),
              "decoding: keyNotFound: No value associated with key \"" + std::string(key) + "\".");
  }
}

TEST(VolumeResources, DerivedMembersAnonymityAndLabels) {
  struct Case {
    std::map<std::string, std::string> labels;
    bool anonymous;
    std::size_t validLabels;
  };
  // The presence of the anonymous label decides, whatever its value. In the last case the
  // 129-character key breaks the label rule, and the resource then shows no labels at all, not
  // just the valid one; anonymity is still true because it does not depend on that checked set.
  const std::vector<Case> cases = {
      {{{"com.veduv.container.resource.anonymous", ""}}, true, 1},
      {{{"com.veduv.container.resource.anonymous", "yes"}}, true, 1},
      {{{"purpose", "cache"}}, false, 1},
      {{{std::string(129, 'k'), "v"}, {"com.veduv.container.resource.anonymous", ""}}, true, 0},
  };
  for (const auto& c : cases) {
    VolumeConfiguration configuration("v", "local", "ext4", "/s", JSONCoding::Date{1}, c.labels, {},
                                      std::nullopt);
    VolumeResource resource(configuration);
    EXPECT_EQ(configuration.isAnonymous(), c.anonymous);
    EXPECT_EQ(resource.isAnonymous(), c.anonymous);
    EXPECT_EQ(resource.labels().size(), c.validLabels);
    // The configuration keeps the original map even when the resource shows an empty label set.
    EXPECT_EQ(resource.configuration().labels, c.labels);
    EXPECT_EQ(resource.id(), "v");
    EXPECT_EQ(resource.name(), "v");
    EXPECT_EQ(configuration.id(), "v");
    EXPECT_EQ(resource.creationDate(), JSONCoding::Date{1});
  }
  EXPECT_EQ(VolumeConfiguration::anonymousLabel, "com.veduv.container.resource.anonymous");
}

TEST(VolumeResources, ConfigurationRequiredAndIdIgnored) {
  const std::string configuration = R"({"name":"v","driver":"local","format":"ext4","source":"/s"})";
  // The id in the text differs from the configuration's name on purpose: the name decides, so id
  // is v and not other.
  auto resource =
      recordtests::decode<VolumeResource>(R"({"id":"other","configuration":)" + configuration + "}");
  EXPECT_EQ(resource.id(), "v");
  // rfind from position 0 can match only at the start, so this checks how the text begins: id
  // first, then the configuration.
  EXPECT_EQ(recordtests::encode(resource).rfind(R"({"id":"v","configuration":{"name":"v",)", 0), 0u);
  EXPECT_EQ(recordtests::decodeFailure<VolumeResource>(R"({"id":"v"})"),
            "decoding: keyNotFound: No value associated with key \"configuration\".");
}

TEST(VolumeErrors, Descriptions) {
  struct Case {
    VolumeError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {VolumeError::volumeNotFound("x"), "volume 'x' not found"},
      {VolumeError::volumeAlreadyExists("x"), "volume 'x' already exists"},
      {VolumeError::volumeInUse("x"),
       "volume 'x' is currently in use and cannot be accessed by another container, or deleted"},
      {VolumeError::invalidVolumeName("x y"), "invalid volume name 'x y'"},
      {VolumeError::driverNotSupported("nfs"), "volume driver 'nfs' is not supported"},
      {VolumeError::storageError("invalid response from server"),
       "storage error: invalid response from server"},
  };
  // description() and what() have to give the same text, as callers may catch the error by either
  // type.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // Kind and value stay readable on their own, so a caller need not take the text apart.
  EXPECT_EQ(VolumeError::invalidVolumeName("x y").kind(), VolumeError::Kind::invalidVolumeName);
  EXPECT_EQ(VolumeError::invalidVolumeName("x y").value(), "x y");
}

}  // namespace
