/*
 * Exercises a store that keeps one JSON file per entity under a root directory, using a two-field
 * record as the entity. The fixture gives each store it opens a logger that appends to one shared
 * vector, so a test can check both the results and what was logged. Opening a second store on the
 * same root shows what reached the disk, as opposed to what the first store holds in memory. The
 * tests cover round trips, skipped entries, exact errors, replacement of a file, a failed write
 * and parallel upserts; the last one checks path resolution by itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ContainerLog/Logger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerPersistence/ResolvingSymlinks.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

using namespace ContainerPersistence;
namespace fs = std::filesystem;

namespace {

struct Thing {
  std::string id;
  std::string name;
  // Compares both members, so the tests can check whole records with EXPECT_EQ.
  friend bool operator==(const Thing&, const Thing&) = default;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed before it and reopened after it.
template <>
struct JSONCoding::Coding<Thing> : JSONCoding::RecordCoding<Thing> {
  // The JSON keys and their order come from this tuple: the tests compare file contents byte for
  // byte, with id before name.
  static constexpr auto fields() { return std::tuple{field("id", &Thing::id), field("name", &Thing::name)}; }
};

namespace {

class CapturingHandler : public ContainerLog::LogHandler {
 public:
  explicit CapturingHandler(std::shared_ptr<std::vector<ContainerLog::LogEvent>> events)
      : events_(std::move(events)) {}
  // The clone gets the same shared vector, so events logged through a copy of the logger still
  // reach the fixture.
  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<CapturingHandler>(events_); }
  void log(const ContainerLog::LogEvent& event) override { events_->push_back(event); }

 private:
  std::shared_ptr<std::vector<ContainerLog::LogEvent>> events_;
};

class EntityStoreTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory root;
  std::shared_ptr<std::vector<ContainerLog::LogEvent>> events =
      std::make_shared<std::vector<ContainerLog::LogEvent>>();

  // Each call builds a new store on the same root. A second call therefore sees only what the
  // files say, while warnings from all of them collect in the same vector.
  FilesystemEntityStore<Thing> open() {
    return FilesystemEntityStore<Thing>(
        root.path(), "thing", ContainerLog::Logger("test", std::make_unique<CapturingHandler>(events)));
  }

  // Used where more than one entity is listed, so that no test depends on the order list()
  // returns. It takes a copy and sorts that.
  static std::vector<Thing> sorted(std::vector<Thing> things) {
    std::sort(things.begin(), things.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return things;
  }
};

// Passes only if the call throws a VantrelError with exactly this code and text. Another exception
// type is not caught here and fails the test by escaping from it.
void expectError(const std::function<void()>& call, VantrelError::Code code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

TEST_F(EntityStoreTest, WritesAndReadsBack) {
  auto store = open();
  EXPECT_TRUE(store.list().empty());
  store.create({"a", "first"});
  // The first upsert of b has to create it, the second one below has to overwrite it.
  store.upsert({"b", "second"});
  store.update({"a", "changed"});
  store.upsert({"b", "again"});
  EXPECT_EQ(store.retrieve("a"), (Thing{"a", "changed"}));
  EXPECT_EQ(store.retrieve("missing"), std::nullopt);
  // Fixes the layout on disk: a directory named after the ID, holding compact JSON in entity.json.
  EXPECT_EQ(testsupport::readFile(root / "a/entity.json"), R"({"id":"a","name":"changed"})");

  auto reopened = open();
  EXPECT_EQ(sorted(reopened.list()), (std::vector<Thing>{{"a", "changed"}, {"b", "again"}}));
  EXPECT_EQ(reopened.type(), "thing");
  EXPECT_EQ(reopened.entityPath("a"), root / "a");

  reopened.delete_("a");
  EXPECT_EQ(reopened.retrieve("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "a"));
  // Looking up a missing entity and deleting one are normal events and log nothing.
  EXPECT_TRUE(events->empty());
}

TEST_F(EntityStoreTest, MissingRootIsAnError) {
  EXPECT_THROW(FilesystemEntityStore<Thing>(root / "absent", "thing", ContainerLog::Logger("test")),
               fs::filesystem_error);
  // The constructor must not create the root on its way to failing.
  EXPECT_FALSE(fs::exists(root / "absent"));
}

// Four entries, one of them loadable: a directory with no entity file, one with truncated JSON, a
// plain file where a directory belongs, and a good one. The three bad ones must cost one warning
// each and not stop the load.
TEST_F(EntityStoreTest, UnreadableEntriesAreSkippedWithAWarning) {
  fs::create_directories(root / "empty-dir");
  fs::create_directories(root / "broken");
  testsupport::writeFile(root / "broken/entity.json", "{\"id\":");
  testsupport::writeFile(root / "stray-file", "x");
  fs::create_directories(root / "good");
  testsupport::writeFile(root / "good/entity.json", R"({"id":"good","name":"g"})");

  // Opened only after the files exist, because the entities are read when the store is
  // constructed.
  auto store = open();
  EXPECT_EQ(store.list(), (std::vector<Thing>{{"good", "g"}}));
  std::vector<std::string> warned;
  for (const auto& event : *events) {
    EXPECT_EQ(event.level, ContainerLog::LogLevel::warning);
    EXPECT_EQ(event.message, "failed to load entity, ignoring");
    // Fatal, since the next line dereferences the metadata.
    ASSERT_TRUE(event.metadata.has_value());
    warned.push_back(event.metadata->at("path").description());
  }
  // Directory iteration has no set order, so neither have the warnings.
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{(root / "broken/entity.json").string(),
                                              (root / "empty-dir/entity.json").string(),
                                              (root / "stray-file/entity.json").string()}));
  EXPECT_TRUE(fs::exists(root / "broken/entity.json"));  // nothing is repaired or removed
}

TEST_F(EntityStoreTest, ExistenceIsJudgedOnDisk) {
  // Indexed under its own id, not its directory's name.
  fs::create_directories(root / "dir-name");
  testsupport::writeFile(root / "dir-name/entity.json", R"({"id":"real-id","name":"n"})");
  auto store = open();
  // The lookup uses the ID in the JSON, but update and delete look for a directory called real-id.
  // Only dir-name exists, so both report notFound for an entity that retrieve can return.
  EXPECT_EQ(store.retrieve("real-id"), (Thing{"real-id", "n"}));
  expectError(
      [&] {
        store.update({"real-id", "m"});
      },
      VantrelError::Code::notFound, "entity real-id not found");
  expectError([&] { store.delete_("real-id"); }, VantrelError::Code::notFound, "entity real-id not found");

  // A file written behind the store's back still counts.
  fs::create_directories(root / "late");
  testsupport::writeFile(root / "late/entity.json", R"({"id":"late","name":"l"})");
  expectError([&] { store.create({"late", "x"}); }, VantrelError::Code::exists, "entity late already exist");
  // The refused create must not have put its entity into memory either.
  EXPECT_EQ(store.retrieve("late"), std::nullopt);

  // Delete removes the whole directory, other files included.
  store.create({"c", "n"});
  testsupport::writeFile(root / "c/extra", "x");
  store.delete_("c");
  EXPECT_FALSE(fs::exists(root / "c"));
  expectError([&] { store.delete_("c"); }, VantrelError::Code::notFound, "entity c not found");
}

TEST_F(EntityStoreTest, IdsMustBeOnePathComponent) {
  auto store = open();
  // An empty ID or "." would name the root itself and ".." its parent. "/abs" matters because
  // appending an absolute path with operator/ discards the left side.
  for (const std::string id : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(id);
    const auto message = "entity ID " + id + " cannot be a path component";
    const std::function<void()> calls[] = {
        [&] {
          store.create({id, "n"});
        },
        [&] {
          store.update({id, "n"});
        },
        [&] {
          store.upsert({id, "n"});
        },
        [&] { store.delete_(id); },
    };
    for (const auto& call : calls) expectError(call, VantrelError::Code::invalidArgument, message);
  }
  // The check has to come before any file operation, so nothing may have been created.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(EntityStoreTest, UpdateReplacesTheFileInOneStep) {
  auto store = open();
  store.create({"a", "old"});
  // A reader that opened the old file keeps reading the whole old entity.
  int reader = ::open((root / "a/entity.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  store.update({"a", "new"});
  char buffer[256] = {};
  // Reads through the descriptor opened before the update. Had the file been rewritten in place,
  // this would return the new text; replacing the directory entry leaves the old contents
  // reachable here.
  ssize_t count = ::pread(reader, buffer, sizeof buffer - 1, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0),
            R"({"id":"a","name":"old"})");
  EXPECT_EQ(testsupport::readFile(root / "a/entity.json"), R"({"id":"a","name":"new"})");
  // No temporary file may stay behind next to the entity.
  for (const auto& entry : fs::directory_iterator(root / "a"))
    EXPECT_EQ(entry.path().filename(), "entity.json");
}

TEST_F(EntityStoreTest, FailedWriteKeepsTheOldEntity) {
  auto store = open();
  store.create({"a", "old"});
  {
    // Writes beyond 64 bytes fail with EFBIG while the limit holds.
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ ends the process. With the signal ignored, the oversized write returns
    // EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The stored
    // entity takes 23 bytes and fits; the update with a 500-character name does not.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Recorded here and checked after the limit and the signal action are back in place.
    bool threw = false;
    try {
      store.update({"a", std::string(500, 'x')});
    } catch (const std::system_error& error) {
      threw = true;
      EXPECT_EQ(error.code().value(), EFBIG);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(threw);
  }
  // The failure must leave both views on the old value: the running store's memory, and the file
  // as a new store reads it.
  EXPECT_EQ(store.retrieve("a"), (Thing{"a", "old"}));
  EXPECT_EQ(open().retrieve("a"), (Thing{"a", "old"}));
  EXPECT_TRUE(events->empty());
  for (const auto& entry : fs::directory_iterator(root / "a"))
    EXPECT_EQ(entry.path().filename(), "entity.json");
}

TEST_F(EntityStoreTest, OperationsFromManyThreads) {
  auto store = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      // IDs run from t0-0 to t3-19 with no overlap, so 4 threads times 20 upserts must give 80
      // entities, in memory and on disk.
      for (int i = 0; i < 20; ++i) store.upsert({"t" + std::to_string(t) + "-" + std::to_string(i), "n"});
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.list().size(), 80u);
  EXPECT_EQ(open().list().size(), 80u);
}

TEST(ResolvingSymlinks, CanonicalPath) {
  testsupport::TemporaryDirectory root;
  fs::create_directories(root / "real/sub");
  fs::create_directory_symlink(root / "real", root / "link");
  // The temporary directory may itself lie behind a symlink, so the expected path starts from its
  // canonical form.
  auto canonical = fs::canonical(root.path());
  EXPECT_EQ(resolvingSymlinks(root / "link/sub/../sub"), canonical / "real/sub");
  try {
    resolvingSymlinks(root / "missing");
    ADD_FAILURE() << "resolved a missing path";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    // The message names the path as it was passed in, not a resolved form.
    EXPECT_EQ(std::string(error.what()), (root / "missing").string() + ": No such file or directory");
  }
}

}  // namespace
