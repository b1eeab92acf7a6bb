/*
 * Checks which members of an image configuration survive decoding and encoding, and how bad
 * documents are reported. The helper image() supplies the required members, and each test adds
 * those it is about. Encoded results are compared as text, so both the kept members and their
 * order matter.
 */
#include <gtest/gtest.h>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Image.h"

using VantrelOCI::Image;

namespace {

const std::string rootfs = R"("rootfs":{"type":"layers","diff_ids":[]})";

// The members go between "os" and "rootfs", so a non-empty text must end with a comma. An empty
// text gives the smallest document that decodes.
std::string image(const std::string& members) {
  return R"({"architecture":"amd64","os":"linux",)" + members + rootfs + "}";
}

TEST(Image, EncodesBackOnlyWhatItKeeps) {
  struct Case {
    std::string name;
    std::string text;
    std::string encoded;  // empty: the same text
  };
  // Null and empty are kept apart: a null config disappears, while an empty config or an empty Env
  // is written back. Timestamps are not parsed, so nanoseconds, offsets and even "not a date"
  // return unchanged. The last case is spelled out by hand because history is written after
  // rootfs, where image() cannot put it.
  const Case cases[] = {
      {"minimal", image(""), ""},
      {"dotted os.version is not read", image(R"("os.version":"10.0",)"), image("")},
      {"osVersion and osFeatures", image(R"("osVersion":"10.0","osFeatures":["win32k"],"variant":"v8",)"),
       ""},
      {"unknown run defaults are dropped",
       image(R"("config":{"ExposedPorts":{"80/tcp":{}},"Env":["A=1"],"Volumes":{"/v":{}},"Cmd":["sh"]},)"),
       image(R"("config":{"Env":["A=1"],"Cmd":["sh"]},)")},
      {"null config", image(R"("config":null,)"), image("")},
      {"empty config", image(R"("config":{},)"), ""},
      {"empty Env stays", image(R"("config":{"Env":[]},)"), ""},
      {"every run default",
       image(R"("config":{"User":"1000:1000","Env":["PATH=/bin"],"Entrypoint":["/init"],"Cmd":["-v"],)"
             R"("WorkingDir":"/w","Labels":{"a":"b"},"StopSignal":"SIGTERM"},)"),
       ""},
      {"dates stay text",
       R"({"created":"2024-05-01T10:20:30.123456789+02:00","author":"me","architecture":"arm64","os":"linux",)" +
           rootfs +
           R"(,"history":[{"created":"not a date","created_by":"RUN x","author":"a","comment":"c",)"
           R"("empty_layer":true},{"created_by":"COPY . /"}]})",
       ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JSONCoding::encode(JSONCoding::decode<Image>(c.text)), c.encoded.empty() ? c.text : c.encoded)
        << c.name;
}

TEST(Image, AbsentMembersStayAbsent) {
  // Here history comes before rootfs, which is fine for reading: member order matters only in what
  // is written.
  auto decoded = JSONCoding::decode<Image>(image(R"("config":{},"history":[{"created_by":"RUN x"}],)"));
  ASSERT_TRUE(decoded.config);
  EXPECT_EQ(*decoded.config, VantrelOCI::ImageConfig{});
  EXPECT_EQ(decoded.config->env, std::nullopt);
  ASSERT_EQ(decoded.history->size(), 1u);
  // An absent flag stays distinct from false, so encoding does not add a member the document never
  // had.
  EXPECT_EQ((*decoded.history)[0].emptyLayer, std::nullopt);
  EXPECT_EQ((*decoded.history)[0].createdBy, "RUN x");
  EXPECT_EQ(decoded.osVersion, std::nullopt);
}

TEST(Image, DecodingFailures) {
  using Kind = JSONCoding::DecodingError::Kind;
  struct Case {
    std::string text;
    Kind kind;
    JSONCoding::CodingPath path;
  };
  // For a missing key the path names the object that lacks it: empty at the top level, "rootfs"
  // for a missing diff_ids or type. For a mistyped value the path leads to the value itself, with
  // "Index 0" standing for the first array element.
  const Case cases[] = {
      {R"({"os":"linux",)" + rootfs + "}", Kind::keyNotFound, {}},
      {R"({"architecture":"amd64",)" + rootfs + "}", Kind::keyNotFound, {}},
      {R"({"architecture":"amd64","os":"linux"})", Kind::keyNotFound, {}},
      {R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})", Kind::keyNotFound, {"rootfs"}},
      {R"({"architecture":"amd64","os":"linux","rootfs":{"diff_ids":[]}})", Kind::keyNotFound, {"rootfs"}},
      {image(R"("history":[{"empty_layer":"true"}],)"),
       Kind::typeMismatch,
       {"history", "Index 0", "empty_layer"}},
      {image(R"("config":{"Env":"A=1"},)"), Kind::typeMismatch, {"config", "Env"}},
  };
  for (const auto& c : cases) {
    try {
      JSONCoding::decode<Image>(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text << ": " << error.description();
      EXPECT_EQ(error.codingPath(), c.path) << c.text << ": " << error.description();
    }
  }
}

}  // namespace
