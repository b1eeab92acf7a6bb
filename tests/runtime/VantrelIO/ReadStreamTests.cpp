/*
 * Checks ReadStream, which hands out the content of a file or a byte vector in chunks of a given
 * size. Sequences come from stream() or dataStream(), and next() on them returns chunks until
 * nullopt. Both calls draw on the same content: once one sequence has taken it, later ones are
 * empty until reset() makes it available again. Several tests run the same steps on a file and on
 * bytes to hold both sources to the same behaviour.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>

#include "TestSupport.h"
#include "VantrelIO/ReadStream.h"

namespace {

namespace fs = std::filesystem;
using VantrelIO::ReadStream;

// Takes the sequence by value and reads it to its end, so the stream behind it counts as consumed
// afterwards.
std::vector<std::size_t> chunkSizes(ReadStream::ChunkSequence sequence) {
  std::vector<std::size_t> sizes;
  while (auto chunk = sequence.next()) sizes.push_back(chunk->size());
  return sizes;
}

std::vector<std::uint8_t> content(ReadStream::ChunkSequence sequence) {
  std::vector<std::uint8_t> bytes;
  while (auto chunk = sequence.next()) bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  return bytes;
}

// Produces 0, 1, 2 and so on. The byte type wraps, so position 256 holds 0 again, and long content
// repeats every 256 bytes.
std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(ReadStream, DefaultChunkSizeIsOneMebibyte) {
  EXPECT_EQ(ReadStream::bufferSize, 1048576);
  ReadStream empty;
  EXPECT_EQ(empty.buffSize(), 1048576);
  EXPECT_EQ(empty.url(), std::nullopt);
  ASSERT_TRUE(empty.data());
  EXPECT_TRUE(empty.data()->empty());
  // Empty content gives no chunk at all, not one chunk of size zero.
  EXPECT_EQ(chunkSizes(empty.stream()), std::vector<std::size_t>{});
}

TEST(ReadStream, ChunksOfFilesAndBytes) {
  testsupport::TemporaryDirectory tmp;
  // 2621440 bytes: two full default chunks and a half one of 524288.
  const auto twoAndAHalf = counting(2 * 1048576 + 524288);
  testsupport::writeFile(tmp / "blob", std::string(twoAndAHalf.begin(), twoAndAHalf.end()));
  testsupport::writeFile(tmp / "empty", "");

  struct Case {
    const char* name;
    // A factory rather than a stream, because reading consumes a stream and each row needs two
    // unread ones.
    std::function<ReadStream()> make;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"file of 2.5 MiB",
       [&] { return ReadStream(tmp / "blob", ReadStream::bufferSize); },
       {1048576, 1048576, 524288}},
      {"bytes of 2.5 MiB",
       [&] { return ReadStream(twoAndAHalf, ReadStream::bufferSize); },
       {1048576, 1048576, 524288}},
      {"7 bytes by 3", [&] { return ReadStream(counting(7), 3); }, {3, 3, 1}},
      {"6 bytes by 3", [&] { return ReadStream(counting(6), 3); }, {3, 3}},
      {"empty file", [&] { return ReadStream(tmp / "empty", 3); }, {}},
      {"empty bytes", [&] { return ReadStream(std::vector<std::uint8_t>{}, 3); }, {}},
  };
  for (const auto& c : cases) {
    auto stream = c.make();
    EXPECT_EQ(chunkSizes(stream.stream()), c.sizes) << c.name;
    auto again = c.make();
    const auto bytes = content(again.dataStream());
    // Compares the total length alone; the bytes themselves are checked for the file below.
    EXPECT_EQ(bytes.size(), std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t{0})) << c.name;
  }
  ReadStream file(tmp / "blob", ReadStream::bufferSize);
  EXPECT_EQ(content(file.stream()), twoAndAHalf);
  EXPECT_EQ(file.url(), tmp / "blob");
  // A stream made from a file has a url and no data, the reverse of the default stream above.
  EXPECT_EQ(file.data(), nullptr);
}

TEST(ReadStream, ConsumedUntilResetThenTheSameAgain) {
  testsupport::TemporaryDirectory tmp;
  testsupport::writeFile(tmp / "f", "abcdefg");
  ReadStream file(tmp / "f", 4);
  ReadStream bytes(counting(5), 4);
  for (ReadStream* stream : {&file, &bytes}) {
    const auto first = content(stream->stream());
    // The file holds the 7 letters "abcdefg" and the vector 5 bytes. With chunks of 4 both end in
    // a short chunk.
    EXPECT_EQ(first.size(), stream == &file ? 7u : 5u);
    EXPECT_EQ(chunkSizes(stream->stream()), std::vector<std::size_t>{});
    EXPECT_EQ(chunkSizes(stream->dataStream()), std::vector<std::size_t>{});
    stream->reset();
    EXPECT_EQ(content(stream->stream()), first);
    // A second reset in a row must change nothing.
    stream->reset();
    stream->reset();
    EXPECT_EQ(content(stream->dataStream()), first);
  }
}

// A sequence delivers the whole content or fails: another sequence made
// meanwhile or a reset() of the stream takes nothing from it.
TEST(ReadStream, EachSequenceDeliversTheWholeContent) {
  testsupport::TemporaryDirectory tmp;
  testsupport::writeFile(tmp / "f", "0123456789");
  ReadStream file(tmp / "f", 4);
  ReadStream bytes(counting(10), 4);
  for (ReadStream* stream : {&file, &bytes}) {
    SCOPED_TRACE(stream == &file ? "file" : "bytes");
    auto first = stream->stream();
    auto second = stream->dataStream();
    // Takes 4 of the 10 bytes, so the first sequence is part way through when the second one is
    // read.
    std::vector<std::uint8_t> taken = *first.next();
    EXPECT_EQ(content(std::move(second)).size(), 0u);  // made after the first took the content
    while (auto chunk = first.next()) taken.insert(taken.end(), chunk->begin(), chunk->end());
    EXPECT_EQ(taken.size(), 10u);

    stream->reset();
    auto reading = stream->stream();
    std::vector<std::uint8_t> read = *reading.next();
    // Resets while `reading` still has 6 bytes to deliver. The fresh sequence starts at the
    // beginning, and the old one must go on from its own position.
    stream->reset();
    const auto fresh = content(stream->dataStream());
    while (auto chunk = reading.next()) read.insert(read.end(), chunk->begin(), chunk->end());
    EXPECT_EQ(read, fresh);
    EXPECT_EQ(read.size(), 10u);
  }
}

TEST(ReadStream, ChunksAreReadAsTheyAreConsumed) {
  testsupport::TemporaryDirectory tmp;
  testsupport::writeFile(tmp / "f", "aaaabbbb");
  ReadStream stream(tmp / "f", 4);
  auto sequence = stream.stream();
  EXPECT_EQ(sequence.next(), std::vector<std::uint8_t>(4, 'a'));
  // A change after the first chunk shows in the second: nothing was read ahead.
  testsupport::writeFile(tmp / "f", "aaaacccc");
  // The second read continues at offset 4, where the rewritten file now has its "cccc".
  EXPECT_EQ(sequence.next(), std::vector<std::uint8_t>(4, 'c'));
  EXPECT_EQ(sequence.next(), std::nullopt);
}

TEST(ReadStream, ReadFailuresAreReported) {
  testsupport::TemporaryDirectory tmp;
  fs::create_directory(tmp / "dir");
  // A directory opens but cannot be read.
  ReadStream directory(tmp / "dir", 4);
  auto sequence = directory.stream();
  try {
    // The error appears here, on the first read, and not when the stream or the sequence is made.
    sequence.next();
    FAIL() << "a failing read ended the sequence quietly";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EISDIR, std::generic_category()));
  }
  // A failed read also finishes the sequence: the next call reports the end instead of throwing
  // again.
  EXPECT_EQ(sequence.next(), std::nullopt);

  // A file that disappears before it is read.
  testsupport::writeFile(tmp / "gone", "x");
  ReadStream gone(tmp / "gone", 4);
  fs::remove(tmp / "gone");
  // The constructor succeeded while the file was there, so its loss shows up during reading, as a
  // system_error. reset() reports the same loss as a ReadStream::Error.
  EXPECT_THROW(gone.stream().next(), std::system_error);
  try {
    gone.reset();
    FAIL() << "reset reopened a missing file";
  } catch (const ReadStream::Error& error) {
    EXPECT_STREQ(error.what(), "failed to create stream");
  }
}

TEST(ReadStream, ConstructionFailures) {
  testsupport::TemporaryDirectory tmp;
  try {
    ReadStream(tmp / "missing", ReadStream::bufferSize);
    FAIL() << "a missing file made a stream";
  } catch (const ReadStream::Error& error) {
    EXPECT_EQ(error.kind(), ReadStream::Error::Kind::noSuchFileOrDirectory);
    EXPECT_EQ(error.description(), "no such file or directory: " + (tmp / "missing").string());
  }
  EXPECT_THROW(ReadStream(counting(3), 0), std::invalid_argument);
  // The path exists, and the earlier test shows that a directory is accepted, so the refusal here
  // comes from the chunk size of -1.
  EXPECT_THROW(ReadStream(tmp.path(), -1), std::invalid_argument);
}

}  // namespace
