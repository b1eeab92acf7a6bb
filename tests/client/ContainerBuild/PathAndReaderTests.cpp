/*
 * Exercises the path helpers with plain strings and BufferedCopyReader with files written to a
 * temporary directory. The path tests treat paths as text, so the names in them need not exist.
 * The reading tests share a fixture whose fileOf() writes predictable bytes; the reader then
 * yields chunks until it returns nullopt, and the collected sizes and bytes are compared with what
 * was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ContainerBuild/BufferedCopyReader.h"
#include "ContainerBuild/BuildFSSyncError.h"
#include "ContainerBuild/PathHelpers.h"
#include "TestSupport.h"

namespace {

using namespace ContainerBuild;

TEST(PathHelpers, CleaningAndComponents) {
  // A well-formed escape such as %20 is decoded, while the malformed %zz and the cut-off %2 stay
  // as they are. The trailing slash goes, except for the root, which would otherwise become empty.
  const std::pair<const char*, const char*> cleaned[] = {
      {"file:///a/b/", "/a/b"}, {"/", "/"},       {"/a%20b", "/a b"},
      {"/a%zzb", "/a%zzb"},     {"/a%2", "/a%2"}, {"", ""},
  };
  for (const auto& [path, expected] : cleaned) EXPECT_EQ(fsCleaned(path), expected) << path;
  EXPECT_EQ(fsComponents("/a/./b//c/../d"), (std::vector<std::string>{"a", "b", "d"}));
  // A ".." with nothing before it to remove is dropped, so the result never climbs above its
  // start.
  EXPECT_EQ(fsComponents("../../a"), (std::vector<std::string>{"a"}));
}

TEST(PathHelpers, AncestryByWholeComponents) {
  struct Case {
    const char* ancestor;
    const char* path;
    bool expected;
  };
  // A path counts as its own ancestor, and comparison is by component and by case. "/a/b/../c"
  // resolves to "/a/c" first, which is why "/a" contains it and "/a/b" does not.
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/bc", false},     {"/a/b/", "/a/b", true},
      {"/a", "/a/b/../c", true}, {"/a/b", "/a/b/../c", false}, {"/a/b", "/a", false},
      {"/", "/anything", true},  {"/a/B", "/a/b/c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parentOf(c.ancestor, c.path), c.expected) << c.ancestor << " " << c.path;
}

TEST(PathHelpers, RelativeChildPath) {
  EXPECT_EQ(relativeChildPath("/ctx/dir/file.txt", "/ctx"), "dir/file.txt");
  EXPECT_EQ(relativeChildPath("/ctx/", "/ctx"), "");
  try {
    relativeChildPath("/other/file", "/ctx");
    // Reached only if the call above returns; the try block is used because both the kind and the
    // text of the error matter.
    FAIL() << "no error";
  } catch (const BuildFSSyncError& error) {
    EXPECT_EQ(error.kind(), BuildFSSyncError::Kind::pathIsNotChild);
    EXPECT_EQ(error.description(), "/other/file is not a child of /ctx");
  }
}

class ChunkedReading : public testing::Test {
 protected:
  std::filesystem::path fileOf(std::size_t size) {
    const auto path = directory_ / ("f" + std::to_string(size));
    std::string bytes(size, '\0');
    // The letters repeat every 26 bytes, which is no multiple of the 8-byte chunk, so neighbouring
    // chunks differ and a repeated or swapped one shows up in the content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testsupport::TemporaryDirectory directory_;
};

TEST_F(ChunkedReading, ChunkSizesAndTheEnd) {
  constexpr std::size_t chunk = 8;
  struct Case {
    std::size_t fileSize;
    std::vector<std::size_t> chunks;
  };
  // With 8-byte chunks, 22 bytes (3 * 8 - 2) arrive as 8, 8 and 6. A file of exactly 8 bytes gives
  // one full chunk and no empty one after it.
  const Case cases[] = {
      {0, {}}, {chunk, {chunk}}, {chunk + 1, {chunk, 1}}, {3 * chunk - 2, {chunk, chunk, chunk - 2}}};
  for (const auto& c : cases) {
    BufferedCopyReader reader(fileOf(c.fileSize), chunk);
    std::vector<std::size_t> sizes;
    std::string content;
    while (auto piece = reader.nextChunk()) {
      sizes.push_back(piece->size());
      content.append(piece->begin(), piece->end());
      // A short chunk is the last: finished before anyone asks again.
      if (piece->size() < chunk) EXPECT_TRUE(reader.hasFinished());
    }
    EXPECT_EQ(sizes, c.chunks) << c.fileSize;
    EXPECT_TRUE(reader.hasFinished());
    EXPECT_EQ(reader.nextChunk(), std::nullopt);
    // This writes the file again, but with the same name and bytes, so the comparison still holds.
    std::ifstream in(fileOf(c.fileSize), std::ios::binary);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

TEST_F(ChunkedReading, ClosedMissingAndUnsupported) {
  BufferedCopyReader closed(fileOf(20), 8);
  closed.close();
  EXPECT_EQ(closed.nextChunk(), std::nullopt);

  BufferedCopyReader missing(directory_ / "missing", 8);
  // A missing file is reported at the first read, not by the constructor, whereas an empty path is
  // refused at construction.
  EXPECT_THROW(missing.nextChunk(), BufferedCopyReader::Error);
  EXPECT_THROW(BufferedCopyReader("", 8), BufferedCopyReader::Error);

  BufferedCopyReader reader(fileOf(20), 8);
  EXPECT_THROW(reader.seek(0), BufferedCopyReader::Error);
  EXPECT_THROW(reader.currentOffset(), BufferedCopyReader::Error);
  try {
    reader.reset();
    FAIL() << "no error";
  } catch (const BufferedCopyReader::Error& error) {
    EXPECT_EQ(error.description(), "reset not supported with InputStream-based implementation");
  }
}

}  // namespace
