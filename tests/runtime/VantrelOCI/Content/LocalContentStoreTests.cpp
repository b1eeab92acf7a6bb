/*
 * These tests exercise a content store that keeps blobs by digest and takes in new ones through
 * ingest sessions. Content is written into a session's directory under ingest, and completing the
 * session checks the files and moves them into blobs/sha256; cancelling or failing removes the
 * session. The fixture opens a fresh store for each test, and its put helper runs one whole
 * session. The remaining tests cover lookup, deletion and the disk space total, often by placing
 * odd entries on disk directly.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "ContentTesting.h"
#include "TestSupport.h"
#include "VantrelOCI/Content/ContentWriter.h"
#include "VantrelOCI/Content/FileIO.h"
#include "VantrelOCI/Content/LocalContentStore.h"

namespace {

using contenttesting::expectVantrelError;
using contenttesting::hexOf;
using VantrelOCI::LocalContentStore;
namespace fs = std::filesystem;
using testsupport::namesIn;

// Directory listings and deletions come in no promised order, so both sides of a comparison are
// sorted. The argument is taken by value, which leaves the caller's list as it was.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class ContentStoreTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory dir;
  // Declared after the directory because the store creates its layout inside it when it is
  // constructed.
  LocalContentStore store{dir / "content"};

  fs::path blobs() const { return dir / "content" / "blobs" / "sha256"; }
  fs::path ingestArea() const { return dir / "content" / "ingest"; }

  // Stores the text through a session and gives its hex digest.
  std::string put(const std::string& text) {
    // ingest opens a session, runs this body in its directory and completes it, so the blob is in
    // the store once the call returns.
    store.ingest([&](const fs::path& session) {
      VantrelOCI::ContentWriter(session).write(VantrelOCI::asBytes(text));
    });
    return hexOf(text);
  }
};

TEST_F(ContentStoreTest, OpeningCreatesTheLayout) {
  EXPECT_TRUE(fs::is_directory(blobs()));
  EXPECT_TRUE(fs::is_directory(ingestArea()));
}

TEST_F(ContentStoreTest, GetFindsBlobsByEitherDigestForm) {
  const std::string hex = put("hello");
  for (const std::string& digest : {hex, "sha256:" + hex}) {
    auto content = store.get(digest);
    ASSERT_NE(content, nullptr) << digest;
    // The path carries the bare hex name whichever form was asked for, since the "sha256:" prefix
    // is not part of the file name.
    EXPECT_EQ(content->path(), blobs() / hex);
    EXPECT_EQ(content->size(), 5u);
  }
}

TEST_F(ContentStoreTest, GetOfWhatIsNoBlob) {
  const std::string missing(64, 'a');
  const std::string link(64, 'b');
  const std::string directory(64, 'c');
  // The link's target is never created. A link under a well-formed digest name counts as absent,
  // while a directory there is reported as an error.
  fs::create_symlink(dir / "elsewhere", blobs() / link);
  fs::create_directory(blobs() / directory);
  EXPECT_EQ(store.get(missing), nullptr);
  EXPECT_EQ(store.get(link), nullptr);
  expectVantrelError([&] { store.get(directory); }, VantrelError::Code::internalError,
                     "refusing to read non-regular file at " + (blobs() / directory).string());
}

TEST_F(ContentStoreTest, GetRefusesMalformedDigests) {
  const std::string hex(64, 'a');
  struct Case {
    std::string digest;
    std::string message;
  };
  // The prefix is matched by case, so "SHA256:" is reported as a wrong prefix, not as a wrong
  // length. The second digest lacks one character, and the third has the right length but uses
  // capitals.
  for (const Case& c : std::vector<Case>{
           {"SHA256:" + hex, "digest SHA256:" + hex + " is not prefixed with sha256:"},
           {hex.substr(1), "digest " + hex.substr(1) + " must encode 64 hex characters, got 63"},
           {std::string(64, 'A'),
            "digest " + std::string(64, 'A') + " must only contain lowercase hex characters"},
       }) {
    expectVantrelError([&] { store.get(c.digest); }, VantrelError::Code::invalidArgument, c.message);
  }
}

TEST_F(ContentStoreTest, GetDecodesDocumentsAndNullIsAbsent) {
  const std::string document = put(R"({"a":"b"})");
  // The blob exists and holds valid JSON, yet decoding gives no value. A caller of the typed get
  // therefore cannot tell a stored null from a missing blob.
  const std::string null = put("null");
  EXPECT_EQ((store.get<std::map<std::string, std::string>>(document)),
            (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ((store.get<std::map<std::string, std::string>>(null)), std::nullopt);
  EXPECT_EQ((store.get<std::map<std::string, std::string>>(std::string(64, 'e'))), std::nullopt);
}

TEST_F(ContentStoreTest, DeleteDigests) {
  const std::string a = put("aaaa");
  const std::string b = put("bb");
  // One malformed digest among good ones deletes nothing.
  EXPECT_THROW(store.deleteDigests({a, "sha256:nope", b}), VantrelError);
  // The good digest before the bad one is still there too, so all digests are checked before the
  // first deletion.
  EXPECT_EQ(namesIn(blobs()), sorted({a, b}));

  // An unknown digest is passed over without an error, and names come back as bare hex even when
  // the prefixed form was given. Just the four bytes of "aaaa" are counted.
  auto deleted = store.deleteDigests({"sha256:" + a, std::string(64, 'f')});
  EXPECT_EQ(deleted.names, std::vector<std::string>{a});
  EXPECT_EQ(deleted.bytes, 4u);
  EXPECT_EQ(namesIn(blobs()), std::vector<std::string>{b});
}

TEST_F(ContentStoreTest, DeleteKeeping) {
  const std::string a = put("aaaa");
  const std::string b = put("bb");
  const std::string c = put("c");
  // Three entries that are no ordinary blobs: a regular file with another kind of name, a
  // directory, and a link to a real blob.
  testsupport::writeFile(blobs() / "not-a-digest", "12345");
  fs::create_directory(blobs() / std::string(64, 'd'));
  fs::create_symlink(blobs() / a, blobs() / std::string(64, 'e'));

  // Names to keep may be given with the prefix, as bare hex, or as a plain file name. That leaves
  // the one-byte blob as the only regular file to delete.
  auto deleted = store.deleteKeeping({"sha256:" + a, b, "not-a-digest"});
  EXPECT_EQ(deleted.names, std::vector<std::string>{c});
  EXPECT_EQ(deleted.bytes, 1u);

  // An empty keep list deletes every regular file, including the one not named by a digest: 4 + 2
  // + 5 = 11 bytes.
  deleted = store.deleteKeeping({});
  EXPECT_EQ(sorted(deleted.names), sorted({a, b, "not-a-digest"}));
  EXPECT_EQ(deleted.bytes, 4u + 2u + 5u);
  // Directories and links are neither deleted nor reported.
  EXPECT_EQ(namesIn(blobs()), sorted({std::string(64, 'd'), std::string(64, 'e')}));
}

TEST_F(ContentStoreTest, CompletingASessionMovesItsFilesIn) {
  auto session = store.newIngestSession();
  EXPECT_EQ(session.ingestDir, ingestArea() / session.id);
  // The id has the length of a UUID in text form, 32 hex digits and 4 hyphens, and the next check
  // requires its letters to be upper case.
  EXPECT_EQ(session.id.size(), 36u);
  EXPECT_EQ(session.id, [&] {
    std::string upper = session.id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    return upper;
  }());
  VantrelOCI::ContentWriter writer(session.ingestDir);
  writer.write(VantrelOCI::asBytes("one"));
  writer.write(VantrelOCI::asBytes("two"));
  auto names = store.completeIngestSession(session.id);
  EXPECT_EQ(sorted(names), sorted({hexOf("one"), hexOf("two")}));
  EXPECT_EQ(namesIn(blobs()), sorted({hexOf("one"), hexOf("two")}));
  EXPECT_FALSE(fs::exists(session.ingestDir));
  // Completion ends the registration, so the same id cannot be used twice.
  expectVantrelError([&] { store.completeIngestSession(session.id); }, VantrelError::Code::internalError,
                     "invalid session id " + session.id);
}

TEST_F(ContentStoreTest, CompletingKeepsABlobAlreadyStored) {
  const std::string hex = put("same");
  struct stat before {};
  ::stat((blobs() / hex).c_str(), &before);
  auto names = store.ingest(
      [](const fs::path& session) { VantrelOCI::ContentWriter(session).write(VantrelOCI::asBytes("same")); });
  // The name is reported although the blob was there before: the result lists what the session
  // held, not what was new. The unchanged inode below shows that the stored file was kept and the
  // session's copy dropped.
  EXPECT_EQ(names, std::vector<std::string>{hex});
  struct stat after {};
  ::stat((blobs() / hex).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(namesIn(ingestArea()).empty());
}

// Only files named by the SHA-256 of their own bytes enter the store; any
// other file fails the completion, which leaves the store as it was and the
// session gone.
TEST_F(ContentStoreTest, CompletionRefusesFilesThatAreNotTheirDigest) {
  const std::string good = "good content";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes the bad entry in the session
    std::string messagePrefix;
  };
  const std::string wrongName = hexOf("other");
  const std::string linkName = hexOf("target");
  const std::string dirName = hexOf("directory");
  // The link points to good bytes but is refused for being a link. The second row has a
  // well-formed name over other bytes, the third a name that is no digest, and the fourth a
  // directory under a digest name.
  for (const Case& c : std::vector<Case>{
           {"symlink", [&](const fs::path& s) { fs::create_symlink(s / hexOf(good), s / linkName); },
            "refusing to ingest symlink at "},
           {"content differs", [&](const fs::path& s) { testsupport::writeFile(s / wrongName, "tampered"); },
            "content at "},
           {"not a digest name", [&](const fs::path& s) { testsupport::writeFile(s / "layer.tar", "x"); },
            "refusing to ingest file not named by a digest at "},
           {"directory", [&](const fs::path& s) { fs::create_directory(s / dirName); },
            "refusing to ingest non-regular file at "},
       }) {
    SCOPED_TRACE(c.name);
    auto session = store.newIngestSession();
    // A valid file sits beside the bad entry in every round. The empty blob directory afterwards
    // thus proves that nothing is moved in unless the whole session passes.
    VantrelOCI::ContentWriter(session.ingestDir).write(VantrelOCI::asBytes(good));
    c.make(session.ingestDir);
    try {
      store.completeIngestSession(session.id);
      ADD_FAILURE() << "completion succeeded";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_TRUE(error.message.starts_with(c.messagePrefix)) << error.message;
    }
    EXPECT_TRUE(namesIn(blobs()).empty());
    EXPECT_FALSE(fs::exists(session.ingestDir));
    // The failed session is no longer registered either, so it cannot be repaired and completed
    // again. A new one has to be started.
    expectVantrelError([&] { store.completeIngestSession(session.id); }, VantrelError::Code::internalError,
                       "invalid session id " + session.id);
  }
}

TEST_F(ContentStoreTest, AFailedIngestBodyCancelsItsSession) {
  // Keeps the session's path from inside the body, since ingest does not hand it out once it has
  // thrown.
  fs::path seen;
  EXPECT_THROW(store.ingest([&](const fs::path& session) {
    seen = session;
    testsupport::writeFile(session / hexOf("partial"), "partial");
    throw std::runtime_error("download broke off");
  }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(namesIn(ingestArea()).empty());
  EXPECT_TRUE(namesIn(blobs()).empty());
}

TEST_F(ContentStoreTest, CancellingOnlyTouchesRegisteredSessions) {
  auto session = store.newIngestSession();
  testsupport::writeFile(session.ingestDir / hexOf("x"), "x");
  store.cancelIngestSession(session.id);
  EXPECT_FALSE(fs::exists(session.ingestDir));
  store.cancelIngestSession(session.id);  // a second time: nothing happens

  // A directory shaped like a session but never given out by this store. Cancelling goes by the
  // registered ids, not by what lies on disk, so it must stay.
  const std::string stranger = "0A3B6C1E-0000-4000-8000-000000000000";
  fs::create_directory(ingestArea() / stranger);
  store.cancelIngestSession(stranger);
  EXPECT_TRUE(fs::exists(ingestArea() / stranger));
}

TEST_F(ContentStoreTest, TotalAllocatedSizeCountsBlobsAndSessionsButNotHiddenFiles) {
  const std::string body(100000, 'x');
  put(body);
  auto session = store.newIngestSession();
  testsupport::writeFile(session.ingestDir / hexOf("y"), std::string(50000, 'y'));
  fs::create_directory(dir / "content" / ".hidden");
  // Each hidden entry holds 1048576 bytes, far more than the counted files together, so including
  // either one could not go unnoticed.
  testsupport::writeFile(dir / "content" / ".hidden" / "big", std::string(1 << 20, 'h'));
  testsupport::writeFile(blobs() / ".partial", std::string(1 << 20, 'p'));

  auto allocated = [](const fs::path& p) {
    struct stat s {};
    ::stat(p.c_str(), &s);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. The total is
    // space taken on disk, which can differ from the files' lengths.
    return static_cast<std::uint64_t>(s.st_blocks) * 512;
  };
  EXPECT_EQ(store.totalAllocatedSize(),
            allocated(blobs() / hexOf(body)) + allocated(session.ingestDir / hexOf("y")));
}

// Lowers the open-files limit so that only `spare` more descriptors can be
// opened, until the value goes.
class FewDescriptorsLeft {
 public:
  // Collects the descriptors in use, then walks upwards from 0 until enough free numbers are
  // passed. With 0 to 4 open and a spare of 6, the free ones are 5 to 10 and the limit becomes 11.
  explicit FewDescriptorsLeft(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      open.insert(std::stoi(entry.path().filename().string()));
    // New descriptors take the lowest free numbers below the limit.
    int limit = 0;
    for (int free = 0; free < spare; ++limit)
      if (!open.contains(limit)) ++free;
    // Starting from the saved value leaves the hard limit alone, so the destructor may raise the
    // soft limit again without privileges.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FewDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit when it went, while the first value was still meant to hold it
  // down.
  FewDescriptorsLeft(const FewDescriptorsLeft&) = delete;
  FewDescriptorsLeft& operator=(const FewDescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
};

// A walk holds a descriptor for each level it is in, so directories nested
// deeper than the descriptors left cannot be opened. Each directory holding
// files also holds such a chain: however the walk is ordered, stopping at
// the first directory it cannot open would leave files out.
TEST_F(ContentStoreTest, TotalAllocatedSizePassesOverWhatItCannotRead) {
  const std::string first(100000, 'x');
  const std::string second(30000, 'z');
  put(first);
  put(second);
  auto session = store.newIngestSession();
  testsupport::writeFile(session.ingestDir / hexOf("y"), std::string(50000, 'y'));
  fs::path chain = "d";
  // The path begins with one "d" and gains 39 more, so the chain is 40 levels deep against the 6
  // descriptors left below.
  for (int level = 1; level < 40; ++level) chain /= "d";
  for (const auto& parent : {blobs(), session.ingestDir, dir / "content"})
    fs::create_directories(parent / chain);

  std::uint64_t total = 0;
  {
    // The block ends the lowered limit right after the walk, so the checks that follow run with
    // the usual number of descriptors.
    FewDescriptorsLeft limit(6);
    total = store.totalAllocatedSize();
  }
  auto allocated = [](const fs::path& p) {
    struct stat s {};
    ::stat(p.c_str(), &s);
    return static_cast<std::uint64_t>(s.st_blocks) * 512;
  };
  // All three files must be counted although parts of the tree could not be opened. The chains
  // hold only directories, so passing over them takes nothing from the total.
  EXPECT_EQ(total, allocated(blobs() / hexOf(first)) + allocated(blobs() / hexOf(second)) +
                       allocated(session.ingestDir / hexOf("y")));
}

TEST(LocalContentStore, TotalAllocatedSizeOfAVanishedRootFails) {
  testsupport::TemporaryDirectory dir;
  LocalContentStore store(dir / "content");
  // The root disappears after the store was opened. Unlike an unreadable directory further down,
  // this must be an error, because a total of zero would look like an empty store.
  fs::remove_all(dir / "content");
  expectVantrelError([&] { store.totalAllocatedSize(); }, VantrelError::Code::internalError,
                     "failed to enumerate content store at " + (dir / "content").string());
}

}  // namespace
