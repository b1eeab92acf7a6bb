/*
 * Checks how container statistics and image descriptions are read from JSON and written back.
 * Statistics are compared by a full round trip, so one table covers both accepted values and
 * decoding errors. Image descriptions are encoded from the shared sample and decoded again, then
 * given text with a member missing or malformed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/ContainerStats.h"
#include "ContainerResource/ImageDescription.h"
#include "RecordTestSupport.h"

namespace {

using ContainerResource::ContainerStats;
using ContainerResource::ImageDescription;

TEST(ContainerStatistics, CountersAreOptionalUnsignedWholeNumbers) {
  struct Case {
    const char* text;
    std::string result;  // the sample written back, or the failure
  };
  // A counter that is absent or null is left out when written, while zero is kept, so no value and
  // a value of zero stay apart. The largest accepted number is 2^64 - 1; one more no longer fits,
  // and its error shows the value as a rounded floating-point number. Members are written in a
  // fixed order with id first, whatever the order read.
  const std::vector<Case> cases = {
      {R"({"id":"c"})", R"({"id":"c"})"},
      {R"({"id":"c","cpuUsageUsec":0})", R"({"id":"c","cpuUsageUsec":0})"},
      {R"({"id":"c","numProcesses":null})", R"({"id":"c"})"},
      {R"({"numProcesses":3,"id":"c"})", R"({"id":"c","numProcesses":3})"},
      {R"({"id":"c","cpuUsageUsec":18446744073709551615})",
       R"({"id":"c","cpuUsageUsec":18446744073709551615})"},
      {R"({"id":"c","cpuUsageUsec":18446744073709551616})",
       "decoding: dataCorrupted at cpuUsageUsec: Parsed JSON number <1.8446744073709552e+19> does not fit in "
       "UInt64."},
      {R"({"id":"c","numProcesses":-1})",
       "decoding: dataCorrupted at numProcesses: Parsed JSON number <-1> does not fit in UInt64."},
      {R"({"id":"c","numProcesses":1.5})",
       "decoding: dataCorrupted at numProcesses: Parsed JSON number <1.5> does not fit in UInt64."},
      {R"({"id":"c","memoryUsageBytes":"1"})",
       "decoding: typeMismatch at memoryUsageBytes: Expected to decode UInt64 but found a string instead."},
      {R"({})", "decoding: keyNotFound: No value associated with key \"id\"."},
      {R"({"id":null})", "decoding: valueNotFound at id: Expected String value but found null instead."},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      outcome = recordtests::roundTrip<ContainerStats>(c.text);
    } catch (const JSONCoding::DecodingError& error) {
      // The prefix matches the one failureOf gives. The catch is written out here because the
      // successful text is needed as well as the failure.
      outcome = "decoding: " + error.description();
    }
    EXPECT_EQ(outcome, c.result) << c.text;
  }
  auto sample = recordtests::decode<ContainerStats>(R"({"id":"c","memoryLimitBytes":0})");
  // The limit compares equal to 0 and not to nullopt: a zero in the text counts as a value that is
  // present.
  EXPECT_EQ(sample.memoryLimitBytes, 0u);
  EXPECT_EQ(sample.memoryUsageBytes, std::nullopt);
}

TEST(ImageDescriptions, BothMembersRequiredAndDerivedFieldsFollowTheDescriptor) {
  auto image = recordtests::sampleImage();
  // Digest and media type have no member of their own in the JSON; they have to agree with the
  // descriptor.
  EXPECT_EQ(image.digest(), image.descriptor().digest);
  EXPECT_EQ(image.mediaType(), image.descriptor().mediaType);
  auto back = recordtests::decode<ImageDescription>(recordtests::encode(image));
  EXPECT_EQ(back.reference(), image.reference());
  EXPECT_EQ(back.descriptor(), image.descriptor());

  const std::string descriptor = recordtests::encode(image.descriptor());
  struct Case {
    std::string text;
    std::string failure;
  };
  // Unknown members such as extra are ignored, while an absent reference or descriptor is an
  // error.
  const std::vector<Case> cases = {
      {R"({"descriptor":)" + descriptor + "}",
       "decoding: keyNotFound: No value associated with key \"reference\"."},
      {R"({"reference":"alpine"})", "decoding: keyNotFound: No value associated with key \"descriptor\"."},
      {R"({"reference":"alpine","descriptor":[]})",
       "decoding: typeMismatch at descriptor: Expected to decode Dictionary<String, Any> but found an array "
       "instead."},
      {R"({"reference":"alpine","descriptor":)" + descriptor + R"(,"extra":1})", "no error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<ImageDescription>(c.text), c.failure) << c.text;
  // The descriptor's own checks apply.
  EXPECT_NE(recordtests::decodeFailure<ImageDescription>(
                R"({"reference":"a","descriptor":{"mediaType":"m","digest":"sha256:xyz","size":1}})"),
            "no error");
  // The digest is taken from the valid sample, so the negative size is the only thing left to
  // cause the failure.
  EXPECT_NE(recordtests::decodeFailure<ImageDescription>(
                R"({"reference":"a","descriptor":{"mediaType":"m","digest":")" + image.digest() +
                R"(","size":-1}})"),
            "no error");
}

}  // namespace
