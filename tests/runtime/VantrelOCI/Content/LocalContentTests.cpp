/*
 * Exercises LocalContent against files written into a temporary directory: opening, hashing,
 * ranged reads and JSON decoding. Each test makes its own directory and writes the files it opens
 * there. The expected bytes and digests come from the in-memory text that was written, so the
 * reads are compared with a source that did not pass through LocalContent.
 */
#include <gtest/gtest.h>

#include <map>

#include "ContentTesting.h"
#include "TestSupport.h"
#include "VantrelOCI/Content/LocalContent.h"

namespace {

using contenttesting::expectVantrelError;
using VantrelOCI::LocalContent;
namespace fs = std::filesystem;

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A symbolic link is refused even though its target is a regular file, and with the same notFound
// code as the name "missing", which is never created. A directory gets internalError and other
// wording.
TEST(LocalContent, OpeningRefusesWhatIsNoRegularFile) {
  testsupport::TemporaryDirectory dir;
  testsupport::writeFile(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "directory");
  struct Case {
    std::string name;
    VantrelError::Code code;
    std::string messagePrefix;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", VantrelError::Code::notFound, "content at path "},
           {"link", VantrelError::Code::notFound, "content at path "},
           {"directory", VantrelError::Code::internalError, "refusing to read non-regular file at "}}) {
    SCOPED_TRACE(c.name);
    expectVantrelError([&] { LocalContent content(dir / c.name); }, c.code,
                       c.messagePrefix + (dir / c.name).string());
  }
}

TEST(LocalContent, DigestSizeAndRangesOfAFile) {
  testsupport::TemporaryDirectory dir;
  // More than one 64 KiB hashing chunk, and not a multiple of it.
  std::string body(200000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so chunks differ and a
  // swapped or repeated one changes the digest. 200000 bytes make three full chunks and 3392 bytes
  // over.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  testsupport::writeFile(dir / "blob", body);
  LocalContent content(dir / "blob");
  EXPECT_EQ(content.digest(), VantrelOCI::SHA256::hash(body));
  EXPECT_EQ(content.size(), body.size());
  // The digest leaves the read position at the start.
  EXPECT_EQ(text(content.data()), body);

  struct Range {
    std::uint64_t offset;
    std::int64_t length;
    std::string expected;
  };
  // A length of 0 means up to the end: offset 199990 gives the last 10 bytes. A length beyond the
  // end is cut, so 100 bytes from 199995 give 5. Starting at or past the end gives an empty value,
  // not a missing one.
  for (const Range& r : std::vector<Range>{{0, 5, body.substr(0, 5)},
                                           {199990, 0, body.substr(199990)},
                                           {199995, 100, body.substr(199995)},
                                           {200000, 0, ""},
                                           {300000, 10, ""}}) {
    SCOPED_TRACE(r.offset);
    auto bytes = content.data(r.offset, r.length);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(text(*bytes), r.expected);
  }
}

TEST(LocalContent, DocumentsAreBoundedToFourMebibytes) {
  testsupport::TemporaryDirectory dir;
  // A JSON string of exactly 4194304 bytes, quotes included.
  const std::string atLimit = "\"" + std::string(4194302, 'a') + "\"";
  testsupport::writeFile(dir / "at", atLimit);
  // The trailing space leaves the JSON valid, so only the size, 4194305 bytes, can cause the
  // refusal.
  testsupport::writeFile(dir / "over", atLimit + " ");
  LocalContent at(dir / "at");
  EXPECT_EQ(at.decode<std::string>().size(), 4194302u);
  LocalContent over(dir / "over");
  const std::string message = "content at " + (dir / "over").string() +
                              " exceeds the 4194304 byte limit for documents read from the content store";
  expectVantrelError([&] { over.data(); }, VantrelError::Code::invalidArgument, message);
  expectVantrelError([&] { over.decode<std::string>(); }, VantrelError::Code::invalidArgument, message);
  // A ranged read has no bound.
  EXPECT_EQ(over.data(0, 0)->size(), 4194305u);
}

TEST(LocalContent, DecodesJSONDocuments) {
  testsupport::TemporaryDirectory dir;
  testsupport::writeFile(dir / "doc", R"({"b":"2","a":"1"})");
  LocalContent content(dir / "doc");
  EXPECT_EQ((content.decode<std::map<std::string, std::string>>()),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // An object is not turned into an array; the mismatch is thrown as a decoding error.
  EXPECT_THROW(content.decode<std::vector<std::string>>(), JSONCoding::DecodingError);
}

}  // namespace
