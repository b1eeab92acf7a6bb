/*
 * Checks the conversion between paths and file URLs in both directions, directly and as JSON
 * strings.
 */
#include <gtest/gtest.h>

#include "JSONCoding/FileURL.h"
#include "JSONCoding/JSONCoding.h"

namespace {

TEST(FileURL, EncodesPathsWithPercentEscapes) {
  // Each row is read both ways. The percent sign must itself be escaped ("c%d" becomes "c%25d"),
  // or reading back would take it for an escape.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/", "file:///"},
      {"/boot/vmlinux-6.1_x~y", "file:///boot/vmlinux-6.1_x~y"},
      {"/a b/c%d", "file:///a%20b/c%25d"},
      {"/q?x#y", "file:///q%3Fx%23y"},
      {"/caf\xc3\xa9", "file:///caf%C3%A9"},
      {"/k:v@h/$&'()*+,;=!", "file:///k:v@h/$&'()*+,;=!"},
  };
  for (const auto& [path, url] : cases) {
    EXPECT_EQ(JSONCoding::fileURLString(path), url) << path;
    EXPECT_EQ(JSONCoding::pathFromFileURL(url), path) << url;
  }
  // A relative path is resolved against the working directory, so its URL is always absolute.
  EXPECT_EQ(JSONCoding::fileURLString("relative"),
            JSONCoding::fileURLString(std::filesystem::current_path() / "relative"));
}

TEST(FileURL, ReadsOnlyLocalFileURLs) {
  // The scheme may be in capitals and the host empty or "localhost". An escaped slash becomes a
  // real separator, while cut-off or non-hex escapes, an escaped zero byte, a raw space, a query
  // or a fragment give no path.
  const std::pair<std::string, std::optional<std::filesystem::path>> cases[] = {
      {"FILE:///x", "/x"},
      {"file://localhost/x%2Fy", "/x/y"},
      {"file://server/x", std::nullopt},
      {"http://host/x", std::nullopt},
      {"file:/x", std::nullopt},
      {"file://", std::nullopt},
      {"file:///x?q", std::nullopt},
      {"file:///x#f", std::nullopt},
      {"file:///x%2", std::nullopt},
      {"file:///x%zz", std::nullopt},
      {"file:///x%00", std::nullopt},
      {"file:///a b", std::nullopt},
      {"/plain/path", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(JSONCoding::pathFromFileURL(url), path) << url;
}

TEST(FileURL, PathsTravelInJSONAsFileURLs) {
  std::filesystem::path path = "/images/a b";
  EXPECT_EQ(JSONCoding::encode(path), R"("file:///images/a%20b")");
  EXPECT_EQ(JSONCoding::decode<std::filesystem::path>(R"("file:///images/a%20b")"), path);
  try {
    JSONCoding::decode<std::filesystem::path>(R"("https://example.com/k")");
    ADD_FAILURE() << "decoded";
  } catch (const JSONCoding::DecodingError& error) {
    // The value has the right JSON type but is not a file URL, hence dataCorrupted.
    EXPECT_EQ(error.kind(), JSONCoding::DecodingError::Kind::dataCorrupted);
  }
  EXPECT_THROW(JSONCoding::decode<std::filesystem::path>("5"), JSONCoding::DecodingError);
}

}  // namespace
