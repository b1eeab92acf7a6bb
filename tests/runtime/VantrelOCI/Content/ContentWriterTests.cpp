/*
 * These tests drive the content writer against throwaway directories and then look at the disk.
 * They check that bytes, encoded records and copied files each end up in the base directory under
 * the hex SHA-256 of their content, and that the returned size and digest agree with what was
 * stored. Expected names come from hashing the same text with hexOf, so a changed byte shows up as
 * a missing file. The failure tests call the static copy directly, which takes an explicit
 * destination and needs no writer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "ContentTesting.h"
#include "TestSupport.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Descriptor.h"

namespace {

using contenttesting::expectVantrelError;
using contenttesting::hexOf;
using VantrelOCI::ContentWriter;
namespace fs = std::filesystem;
using testsupport::namesIn;

TEST(ContentWriter, RefusesABaseThatIsNoDirectory) {
  testsupport::TemporaryDirectory dir;
  testsupport::writeFile(dir / "file", "x");
  // A regular file and a path that does not exist must be refused alike, with the same message,
  // and already in the constructor, before anything is written.
  for (const fs::path& base : {dir / "file", dir / "missing"}) {
    expectVantrelError([&] { ContentWriter writer(base); }, VantrelError::Code::internalError,
                       "cannot create ContentWriter for path " + base.string() + ", not a directory");
  }
}

TEST(ContentWriter, WritesBytesUnderTheirDigestReplacingWhatIsThere) {
  testsupport::TemporaryDirectory dir;
  ContentWriter writer(dir.path());
  const std::string body = "layer bytes";
  // The final name already holds other bytes, as after an interrupted write. The writer must
  // replace them: trusting a file for its name alone would keep "torn" under the digest of "layer
  // bytes".
  testsupport::writeFile(dir / hexOf(body), "torn");
  auto written = writer.write(VantrelOCI::asBytes(body));
  EXPECT_EQ(written.size, 11);
  EXPECT_EQ(written.digest, VantrelOCI::SHA256::hash(body));
  EXPECT_EQ(testsupport::readFile(dir / hexOf(body)), body);
  // Listing the whole directory also shows that no helper file is left beside the blob.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{hexOf(body)});
}

TEST(ContentWriter, RecordsAreWrittenCompactWithSortedKeysAndEscapedSlashes) {
  testsupport::TemporaryDirectory dir;
  ContentWriter writer(dir.path());
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = "application/vnd.oci.image.layer.v1.tar+gzip";
  descriptor.digest = "sha256:" + std::string(64, 'a');
  descriptor.size = 3;
  descriptor.annotations = std::map<std::string, std::string>{{"z", "1"}, {"a/b", "c/d"}};
  // The text is spelled out by hand because the digest covers every byte of the encoding: another
  // key order, a blank or an unescaped slash would give the same record a different name.
  const std::string expected = R"({"annotations":{"a\/b":"c\/d","z":"1"},"digest":"sha256:)" +
                               std::string(64, 'a') +
                               R"(","mediaType":"application\/vnd.oci.image.layer.v1.tar+gzip","size":3})";
  auto written = writer.create(descriptor);
  EXPECT_EQ(testsupport::readFile(dir / hexOf(expected)), expected);
  EXPECT_EQ(written.digest, VantrelOCI::SHA256::hash(expected));
  EXPECT_EQ(written.size, static_cast<std::int64_t>(expected.size()));
}

TEST(ContentWriter, CopyingAFileInKeepsStoredContentAndLeavesNoTemporaryFile) {
  testsupport::TemporaryDirectory dir;
  fs::create_directory(dir / "session");
  ContentWriter writer(dir / "session");
  // The extra 17 bytes make the last read a partial one, so a copy that dropped or padded its tail
  // would show in both size and digest.
  const std::string body(3 * 1048576 + 17, 'q');  // several copy buffers
  testsupport::writeFile(dir / "source", body);

  auto first = writer.create(dir / "source");
  EXPECT_EQ(first.size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(first.digest, VantrelOCI::SHA256::hash(body));
  EXPECT_EQ(testsupport::readFile(dir / "session" / hexOf(body)), body);

  // A second copy of the same content leaves the stored file alone (its
  // inode stays the same) and no temporary file behind.
  struct stat before {};
  ::stat((dir / "session" / hexOf(body)).c_str(), &before);
  auto second = writer.create(dir / "source");
  struct stat after {};
  ::stat((dir / "session" / hexOf(body)).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(second.digest, first.digest);
  EXPECT_EQ(namesIn(dir / "session"), std::vector<std::string>{hexOf(body)});
}

TEST(ContentWriter, CopyFailuresNameThePathAndLeaveNoDestination) {
  testsupport::TemporaryDirectory dir;
  testsupport::writeFile(dir / "source", "abc");
  testsupport::writeFile(dir / "existing", "keep me");
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "source", dir / "link");
  struct Case {
    std::string source;
    std::string destination;
    std::string message;
    bool hasCause;
  };
  const std::string d = dir.path().string();
  // The last column tells whether an operating system error is attached. The directory is turned
  // down for its file type, so that row expects no cause. The link points to a readable file and
  // must still fail, which shows that links are not followed.
  for (const Case& c : std::vector<Case>{
           {"missing", "out1", "failed to open " + d + "/missing for reading", true},
           {"link", "out2", "failed to open " + d + "/link for reading", true},
           {"directory", "out3", "refusing to copy non-regular file at " + d + "/directory", false},
           {"source", "existing", "failed to create temporary file at " + d + "/existing", true},
       }) {
    SCOPED_TRACE(c.source);
    try {
      ContentWriter::copy(dir / c.source, dir / c.destination);
      ADD_FAILURE() << "copy succeeded";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::internalError);
      EXPECT_EQ(error.message, c.message);
      EXPECT_EQ(error.cause != nullptr, c.hasCause);
    }
  }
  // The destination that was already there must survive the refusal, and the other three must not
  // have been created at all.
  EXPECT_EQ(testsupport::readFile(dir / "existing"), "keep me");
  for (const char* name : {"out1", "out2", "out3"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST(ContentWriter, CopyCauseIsTheOperatingSystemError) {
  testsupport::TemporaryDirectory dir;
  try {
    ContentWriter::copy(dir / "missing", dir / "out");
    FAIL() << "copy succeeded";
  } catch (const VantrelError& error) {
    // The cause is held as an exception pointer, so it has to be rethrown to see its type and
    // code. An exception of another type would leave this handler and fail the test.
    try {
      std::rethrow_exception(error.cause);
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code(), std::error_code(ENOENT, std::generic_category()));
    }
  }
}

}  // namespace
