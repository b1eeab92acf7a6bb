/*
 * Builds a small source tree, packs it with the real command line tools and reads it back in the
 * ways the reader offers: whole members, streams, single files and extraction. A reader moves
 * forward through its archive, so a test that needs the start again opens a new one. Zstd input is
 * first decompressed to a temporary copy owned by the reader. Several tests therefore direct
 * temporary files to a scratch directory and check that it is empty once the reader is gone.
 * Damaged input must surface as an error and not as a shorter archive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ArchiveTestSupport.h"
#include "VantrelArchive/ArchiveReader.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelArchive;
using archivetest::bytesOf;
using archivetest::run;

// The same size and seed give the same text on each run, because the output sequence of mt19937 is
// fixed by the standard. Varied letters also keep the compressed files from shrinking to almost
// nothing.
std::string pseudoRandomText(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>('a' + generator() % 26);
  return text;
}

// Short content as it is, long content as its size and a hash, so that a
// failure message stays readable.
std::string summary(const std::string& content) {
  if (content.size() <= 64) return content;
  return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Gives each test its own source tree and layer.tar, so a test may change the files freely.
class ArchiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_PROGRAM("tar");
    fs::create_directories(tmp / "src/dir");
    testsupport::writeFile(tmp / "src/empty", "");
    testsupport::writeFile(tmp / "src/dir/small", "small");
    testsupport::writeFile(tmp / "src/dir/big", big);
    // A fixed order makes the expected member list exact.
    run({"tar", "-cf", (tmp / "layer.tar").string(), "-C", (tmp / "src").string(), "--numeric-owner",
         "--no-recursion", "empty", "dir", "dir/small", "dir/big"});
  }

  // Member paths and data read through the whole-data iterator.
  static std::vector<std::pair<std::string, std::string>> readAll(ArchiveReader& reader) {
    std::vector<std::pair<std::string, std::string>> members;
    auto iterator = reader.makeIterator();
    while (auto member = iterator.next()) {
      members.emplace_back(member->entry.path().value_or("<none>"),
                           summary(std::string(member->data.begin(), member->data.end())));
    }
    return members;
  }

  // The order is the one given to tar, and tar stores a directory with a trailing slash and no
  // data.
  std::vector<std::pair<std::string, std::string>> expected() const {
    return {{"empty", ""}, {"dir/", ""}, {"dir/small", "small"}, {"dir/big", summary(big)}};
  }

  testsupport::TemporaryDirectory tmp;
  // 3 MiB + 17 is 6144 tar blocks of 512 bytes and 17 bytes more. The last block is therefore
  // mostly padding, which must not appear in the member's data.
  const std::string big = pseudoRandomText(3 * 1024 * 1024 + 17, 1);
};

TEST_F(ArchiveReaderTest, WholeDataIterationYieldsEveryMemberInOrder) {
  ArchiveReader reader(Format::gnutar, Filter::none, tmp / "layer.tar");
  EXPECT_EQ(readAll(reader), expected());
  // The end stays the end.
  EXPECT_FALSE(reader.makeIterator().next().has_value());
}

TEST_F(ArchiveReaderTest, HeadersCarryTheFileSystemsFacts) {
  // The mode comes from the file itself, while owner, group and time are fixed on the command line
  // so that they don't depend on who runs the test.
  fs::permissions(tmp / "src/dir/small", fs::perms(0640));
  run({"tar", "-cf", (tmp / "one.tar").string(), "-C", (tmp / "src").string(), "--owner=1234", "--group=5678",
       "--mtime=@1700000000", "dir/small"});
  ArchiveReader reader(tmp / "one.tar");
  auto member = reader.makeIterator().next();
  ASSERT_TRUE(member);
  EXPECT_EQ(member->entry.fileType(), FileResourceType::regular);
  EXPECT_EQ(member->entry.permissions(), 0640);
  EXPECT_EQ(member->entry.owner(), 1234u);
  EXPECT_EQ(member->entry.group(), 5678u);
  EXPECT_EQ(member->entry.size(), 5);
  EXPECT_EQ(member->entry.modificationDate(), JSONCoding::Date::fromUnixSeconds(1700000000));
}

TEST_F(ArchiveReaderTest, StreamingIterationLetsTheCallerPullDataInPieces) {
  ArchiveReader reader(Format::gnutar, Filter::none, tmp / "layer.tar");
  auto members = reader.makeStreamingIterator();
  std::vector<std::pair<std::string, std::string>> seen;
  while (auto member = members.next()) {
    auto& [entry, data] = *member;
    std::string content;
    // 1000 doesn't divide 3145745, the size of the big member, so its data can't end on a full
    // buffer.
    std::uint8_t piece[1000];
    ssize_t count;
    while ((count = data.read(piece, sizeof piece)) > 0)
      content.append(reinterpret_cast<char*>(piece), count);
    // Zero means the end of the member and a negative count a failure. Both end the loop, so they
    // have to be told apart here.
    EXPECT_EQ(count, 0);
    seen.emplace_back(*entry.path(), summary(content));
  }
  EXPECT_EQ(seen, expected());
}

TEST_F(ArchiveReaderTest, UnreadDataIsSkippedAndEntryReadersDieWithTheirReader) {
  // Declared outside the block so that it outlives the reader it came from.
  std::optional<ArchiveEntryReader> survivor;
  {
    ArchiveReader reader(Format::gnutar, Filter::none, tmp / "layer.tar");
    auto members = reader.makeStreamingIterator();
    std::vector<std::string> paths;
    while (auto member = members.next()) paths.push_back(*member->first.path());
    EXPECT_EQ(paths, (std::vector<std::string>{"empty", "dir/", "dir/small", "dir/big"}));

    ArchiveReader second(tmp / "layer.tar");
    auto again = second.makeStreamingIterator();
    // Keeps the entry's reader while the archive reader and its iterator are destroyed at the end
    // of the block.
    survivor = again.next()->second;
  }
  std::uint8_t byte;
  // The read has to notice that its archive is gone and return -1 instead of touching released
  // memory.
  EXPECT_EQ(survivor->read(&byte, 1), -1);
}

TEST_F(ArchiveReaderTest, CompressedLayersAreReadWhateverTheFilter) {
  NARVO_REQUIRE_PROGRAM("zstd");
  NARVO_REQUIRE_PROGRAM("gzip");
  run({"gzip", "-k", (tmp / "layer.tar").string()});
  run({"zstd", "-q", "-k", (tmp / "layer.tar").string(), "-o", (tmp / "layer.tar.zst").string()});
  // The same zstd data under a name without an extension, so detection has to go by the content.
  run({"zstd", "-q", "-k", (tmp / "layer.tar").string(), "-o", (tmp / "blob").string()});

  struct Case {
    const char* name;
    std::optional<Filter> filter;  // none: let the reader detect it
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"gzip detected", std::nullopt, tmp / "layer.tar.gz"},
      {"zstd detected", std::nullopt, tmp / "layer.tar.zst"},
      {"zstd without extension", std::nullopt, tmp / "blob"},
      {"plain detected", std::nullopt, tmp / "layer.tar"},
      {"gzip given", Filter::gzip, tmp / "layer.tar.gz"},
      {"zstd given", Filter::zstd, tmp / "layer.tar.zst"},
  };
  for (const auto& c : cases) {
    testsupport::TemporaryDirectory scratch;
    // Declared after the directory and thus destroyed before it, so the variable is reset while
    // the directory still exists.
    archivetest::ScopedTemporaryDirectoryVariable variable(scratch.path());
    {
      // The reader lives in a block of its own because its decompressed copy is removed along with
      // it. The emptiness check below would fail while it is alive.
      auto reader = c.filter ? ArchiveReader(Format::gnutar, *c.filter, c.file) : ArchiveReader(c.file);
      EXPECT_EQ(readAll(reader), expected()) << c.name;
    }
    // Decompressed copies and failed attempts leave nothing behind.
    EXPECT_TRUE(fs::is_empty(scratch.path())) << c.name;
  }
}

TEST_F(ArchiveReaderTest, DecompressedZstdCopyLivesAsLongAsTheReader) {
  NARVO_REQUIRE_PROGRAM("zstd");
  run({"zstd", "-q", (tmp / "layer.tar").string(), "-o", (tmp / "layer.tar.zst").string()});
  testsupport::TemporaryDirectory scratch;
  archivetest::ScopedTemporaryDirectoryVariable variable(scratch.path());

  // The copy drops the last extension, so layer.tar.zst becomes layer.tar inside a fresh
  // directory.
  const fs::path copy = ArchiveReader::decompressZstd(tmp / "layer.tar.zst");
  EXPECT_EQ(copy.filename(), "layer.tar");
  EXPECT_EQ(copy.parent_path().filename().string().rfind("zstd-decompress.", 0), 0u);
  EXPECT_EQ(testsupport::readFile(copy), testsupport::readFile(tmp / "layer.tar"));
  // The mask 0022 picks the write bits of group and others.
  EXPECT_EQ(archivetest::modeOf(copy) & 0022, 0u) << "the decompressed copy is writable by others";
  ArchiveReader::cleanUpDecompressedZstd(copy);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  ArchiveReader::cleanUpDecompressedZstd(copy);  // never fails

  ArchiveReader reader(tmp / "layer.tar.zst");
  // While the reader exists its copy must stay on disk, since members are still to be read from
  // it.
  EXPECT_FALSE(fs::is_empty(scratch.path()));
}

TEST_F(ArchiveReaderTest, BrokenZstdStreamsAreFailuresAndLeaveNoOutput) {
  NARVO_REQUIRE_PROGRAM("zstd");
  // Several megabytes, so that decoding runs over many output buffers.
  run({"zstd", "-q", (tmp / "layer.tar").string(), "-o", (tmp / "good.zst").string()});
  const std::string good = testsupport::readFile(tmp / "good.zst");
  std::string corrupt = good;
  // Inverts 64 bytes in the middle. Inversion changes a byte whatever its value, so the damage is
  // certain, and the start of the frame stays intact.
  for (std::size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i)
    corrupt[i] = static_cast<char>(~corrupt[i]);

  // Most of these begin as proper zstd, so checking the first bytes isn't enough. Without the last
  // byte much of the content may already be written when the fault shows, and trailing garbage
  // follows a frame that decoded completely. Empty input counts as a failure too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated in the middle", good.substr(0, good.size() / 2)},
      {"missing its last byte", good.substr(0, good.size() - 1)},
      {"frame header only", good.substr(0, 6)},
      {"corrupt payload", corrupt},
      {"garbage after a complete frame", good + "not zstd at all"},
      {"not zstd", "plain text, no magic number"},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    testsupport::TemporaryDirectory scratch;
    archivetest::ScopedTemporaryDirectoryVariable variable(scratch.path());
    testsupport::writeFile(tmp / "broken.zst", content);
    try {
      ArchiveReader::decompressZstd(tmp / "broken.zst");
      ADD_FAILURE() << name << ": reported as success";
    } catch (const ArchiveError& error) {
      // All these faults are reported with the same text, whatever went wrong in decoding.
      EXPECT_STREQ(error.what(), "failed to detect format from archive.") << name;
    }
    // The constructor decompresses on its own when given the filter, so its failure path must
    // clean up as well. No finished reader exists at that point to do it.
    EXPECT_THROW(ArchiveReader(Format::gnutar, Filter::zstd, tmp / "broken.zst"), ArchiveError) << name;
    EXPECT_TRUE(fs::is_empty(scratch.path())) << name;
  }
  testsupport::TemporaryDirectory scratch;
  archivetest::ScopedTemporaryDirectoryVariable variable(scratch.path());
  EXPECT_THROW(ArchiveReader::decompressZstd(tmp / "missing.zst"), ArchiveError);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST_F(ArchiveReaderTest, ConcatenatedZstdFramesAreOneStream) {
  NARVO_REQUIRE_PROGRAM("zstd");
  testsupport::writeFile(tmp / "a", "first ");
  testsupport::writeFile(tmp / "b", "second");
  run({"zstd", "-q", (tmp / "a").string(), "-o", (tmp / "a.zst").string()});
  run({"zstd", "-q", (tmp / "b").string(), "-o", (tmp / "b.zst").string()});
  testsupport::writeFile(tmp / "ab.zst",
                         testsupport::readFile(tmp / "a.zst") + testsupport::readFile(tmp / "b.zst"));
  // The zstd format lets frames follow each other and decodes them as one stream. Stopping after
  // the first frame would give just "first ".
  const fs::path copy = ArchiveReader::decompressZstd(tmp / "ab.zst");
  EXPECT_EQ(testsupport::readFile(copy), "first second");
  ArchiveReader::cleanUpDecompressedZstd(copy);
}

TEST_F(ArchiveReaderTest, AnArchiveThatBreaksOffIsReportedNotPassedOffAsComplete) {
  NARVO_REQUIRE_PROGRAM("gzip");
  // Removing 1 MiB from the end takes the tar padding and about a third of dir/big. The members
  // before it stay whole.
  const std::string whole = testsupport::readFile(tmp / "layer.tar");
  // Cut inside the data of dir/big, the last member.
  testsupport::writeFile(tmp / "cut.tar", whole.substr(0, whole.size() - 1024 * 1024));
  // Compresses the cut tar, so the gzip stream itself is intact. The loss can be noticed only at
  // the tar level.
  run({"sh", "-c", "gzip -c '" + (tmp / "cut.tar").string() + "' > '" + (tmp / "cut.tar.gz").string() + "'"});

  for (const fs::path& file : {tmp / "cut.tar", tmp / "cut.tar.gz"}) {
    {
      ArchiveReader reader(file);
      auto iterator = reader.makeIterator();
      std::vector<std::string> complete;
      try {
        while (auto member = iterator.next()) complete.push_back(*member->entry.path());
        ADD_FAILURE() << file << ": truncated data read as complete";
      } catch (const ArchiveError& error) {
        EXPECT_STREQ(error.what(), "failed to extract archive: failed to read data for: dir/big");
      }
      // The members before the break are still delivered, and the broken one is not among them.
      EXPECT_EQ(complete, (std::vector<std::string>{"empty", "dir/", "dir/small"}));
    }
    {
      ArchiveReader reader(file);
      // Asking for the damaged member by name has to fail too, instead of returning the part that
      // is there.
      EXPECT_THROW(reader.extractFile("dir/big"), ArchiveError);
    }
    {
      ArchiveReader reader(file);
      testsupport::TemporaryDirectory target;
      try {
        reader.extractContents(target.path());
        ADD_FAILURE() << file << ": truncated archive extracted as complete";
      } catch (const ArchiveError& error) {
        EXPECT_STREQ(error.what(), "failed to extract archive: failed to read data for: dir/big");
      }
    }
  }

  // Cut inside the second header: the member list itself breaks off.
  testsupport::writeFile(tmp / "cut-header.tar", whole.substr(0, 512 + 100));
  // The member "empty" has no data, so its header fills the first 512 bytes and the next header
  // has 100 of its 512.
  ArchiveReader reader(Format::gnutar, Filter::none, tmp / "cut-header.tar");
  auto iterator = reader.makeIterator();
  EXPECT_TRUE(iterator.next());
  EXPECT_THROW(iterator.next(), ArchiveError);
  EXPECT_THROW(iterator.next(), ArchiveError) << "a fatal failure must not turn into an end";
}

TEST_F(ArchiveReaderTest, ExtractFileFindsOneMember) {
  run({"tar", "-cf", (tmp / "dot.tar").string(), "-C", (tmp / "src").string(), "./dir/small", "./empty"});
  ArchiveReader reader(tmp / "dot.tar");
  // The stored name is "./dir/small". The leading "./" and the trailing slash are ignored in the
  // comparison, and the entry keeps the name as stored.
  auto member = reader.extractFile("dir/small/");
  EXPECT_EQ(*member.entry.path(), "./dir/small");
  EXPECT_EQ(member.data, bytesOf("small"));

  // A new reader is needed because the first has already moved past part of the archive.
  ArchiveReader again(tmp / "dot.tar");
  try {
    again.extractFile("etc/hosts");
    FAIL() << "a missing member was found";
  } catch (const ArchiveError& error) {
    EXPECT_STREQ(error.what(), "failed to extract archive:  etc/hosts not found in archive");
  }
}

TEST_F(ArchiveReaderTest, ConstructionFailures) {
  testsupport::writeFile(tmp / "garbage", pseudoRandomText(10000, 2));
  struct Case {
    const char* name;
    // Construction is delayed until the loop calls it, so the exception is raised inside the try
    // block.
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"format libarchive cannot read", [&] { ArchiveReader(Format::shar, Filter::none, tmp / "layer.tar"); },
       "unable to set the archive format shar, code 131073"},
      {"unrecognised data", [&] { ArchiveReader(tmp / "garbage"); }, "unable to open the archive, code -30"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ArchiveError& error) {
      EXPECT_EQ(error.description(), c.message) << c.name;
    }
  }
  // Kept apart from the table because a missing file raises a system error with ENOENT, not an
  // ArchiveError.
  try {
    ArchiveReader(Format::gnutar, Filter::none, tmp / "missing.tar");
    FAIL() << "a missing file was opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
  }
}

TEST_F(ArchiveReaderTest, ReadsFromAnOpenHandleAndClosesIt) {
  const int fd = ::open((tmp / "layer.tar").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  VantrelOS::FileHandle handle(fd, false);
  {
    ArchiveReader reader(Format::gnutar, Filter::none, handle);
    EXPECT_EQ(readAll(reader), expected());
  }
  // The reader takes over the descriptor: once it is gone, the handle reports -1 and the number
  // itself is closed. The caller must not close it again.
  EXPECT_EQ(handle.fileDescriptor(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(ArchiveReaderTest, ZipBundleInMemory) {
  NARVO_REQUIRE_PROGRAM("bsdtar");
  // Uses bsdtar because GNU tar can't write zip files.
  run({"bsdtar", "-cf", (tmp / "bundle.zip").string(), "--format", "zip", "-C", (tmp / "src").string(),
       "dir"});
  const std::string zip = testsupport::readFile(tmp / "bundle.zip");
  const std::vector<std::uint8_t> bytes(zip.begin(), zip.end());

  testsupport::TemporaryDirectory scratch;
  archivetest::ScopedTemporaryDirectoryVariable variable(scratch.path());
  {
    // The bytes are placed in a temporary directory under the given name, and the reader owns that
    // directory.
    ArchiveReader reader("bundle.zip", bytes);
    std::map<std::string, std::size_t> sizes;
    auto iterator = reader.makeIterator();
    while (auto member = iterator.next()) sizes[*member->entry.path()] = member->data.size();
    EXPECT_EQ(sizes,
              (std::map<std::string, std::size_t>{{"dir/", 0}, {"dir/small", 5}, {"dir/big", big.size()}}));
    bool madeWithBaseName = false;
    // Searches recursively because the directory with the base name isn't necessarily at the top
    // level.
    for (const auto& item : fs::recursive_directory_iterator(scratch.path()))
      madeWithBaseName |= item.path().filename().string().rfind("Unarchiver.", 0) == 0;
    EXPECT_TRUE(madeWithBaseName);
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));

  // The name must be a plain file name. With a separator or ".." the bytes could land outside the
  // temporary directory, so such names are refused, as is an empty one.
  for (const char* name : {"../escape.zip", "a/b.zip", "..", ""}) {
    EXPECT_THROW(ArchiveReader(name, bytes), ArchiveError) << name;
  }
  EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "escape.zip"));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // Bytes that are no zip fail when read, and still leave nothing behind.
  {
    ArchiveReader reader("junk.zip", bytesOf("junk"), "Custom");
    EXPECT_THROW(reader.makeIterator().next(), ArchiveError);
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
