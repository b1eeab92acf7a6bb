/*
 * Checks how Filesystem values are built, queried, read from JSON and cloned. The main contrast is
 * between two ways in: the block, volume and virtiofs factories make the source an absolute,
 * normalised path, while decoding keeps the text as written. Tables cover the type object, which
 * must name exactly one known case, and the error path reported at each nesting level. Tests that
 * depend on relative paths change the working directory of the whole process, so they can't run
 * beside other threads that use relative paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ContainerResource/Filesystem.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace {

using ContainerResource::Filesystem;
using FSType = Filesystem::FSType;
using CacheMode = Filesystem::CacheMode;
using SyncMode = Filesystem::SyncMode;

// Runs with the working directory set to `directory`, restoring it afterwards.
class WorkingDirectory {
 public:
  // The initialiser list runs before the body, so saved_ holds the old directory by the time the
  // process moves.
  explicit WorkingDirectory(const std::filesystem::path& directory)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  // Runs on early exits too. Tests declare this object after their TemporaryDirectory, so it is
  // destroyed first and the process has left the directory by the time that object goes.
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(FilesystemFactories, MembersAndKindQueries) {
  struct Case {
    const char* name;
    Filesystem fs;
    bool isBlock, isVolume, isVirtiofs, isTmpfs;
    std::optional<std::string> volumeName;
    std::string kind;
  };
  // The queries overlap: a volume also answers true to isBlock, so code that tells the two apart
  // has to ask isVolume. An unnamed volume gives an empty string as its name, while a file system
  // that isn't a volume gives nullopt. The default constructor makes a tmpfs.
  const std::vector<Case> cases = {
      {"init", Filesystem(), false, false, false, true, std::nullopt, "tmpfs"},
      {"block", Filesystem::block("ext4", "/i.img", "/", {}), true, false, false, false, std::nullopt,
       "block"},
      {"volume", Filesystem::volume("data", "ext4", "/v.img", "/d", {}), true, true, false, false, "data",
       "volume"},
      {"unnamed volume", Filesystem::volume("", "ext4", "/v.img", "/d", {}), true, true, false, false, "",
       "volume"},
      {"virtiofs", Filesystem::virtiofs("/src", "/src", {}), false, false, true, false, std::nullopt,
       "virtiofs"},
      {"tmpfs", Filesystem::tmpfs("/tmp", {}), false, false, false, true, std::nullopt, "tmpfs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fs.isBlock(), c.isBlock) << c.name;
    EXPECT_EQ(c.fs.isVolume(), c.isVolume) << c.name;
    EXPECT_EQ(c.fs.isVirtiofs(), c.isVirtiofs) << c.name;
    EXPECT_EQ(c.fs.isTmpfs(), c.isTmpfs) << c.name;
    EXPECT_EQ(c.fs.volumeName(), c.volumeName) << c.name;
    // The text before the first "(" names the kind.
    EXPECT_EQ(c.fs.type.description().substr(0, c.fs.type.description().find('(')), c.kind) << c.name;
  }
  // Same kind as the tmpfs factory makes, but with an empty source, where the factory stores
  // "tmpfs".
  Filesystem empty;
  EXPECT_EQ(empty.source, "");
  EXPECT_EQ(empty.destination, "");
  EXPECT_TRUE(empty.options.empty());

  // The destination is kept as given; only sources are made absolute.
  Filesystem tmpfs = Filesystem::tmpfs("relative/dir", {"size=64m"});
  EXPECT_EQ(tmpfs.source, "tmpfs");
  EXPECT_EQ(tmpfs.destination, "relative/dir");

  Filesystem block = Filesystem::block("ext4", "/i.img", "/", {});
  // Shows the modes used when none are passed: cache on and sync fsync. The next check shows that
  // the cache mode takes part in equality.
  EXPECT_EQ(block.type, FSType::block("ext4", CacheMode::on, SyncMode::fsync));
  EXPECT_NE(block.type, FSType::block("ext4", CacheMode::off, SyncMode::fsync));
  EXPECT_NE(FSType::tmpfs(), FSType::virtiofs());
}

TEST(FilesystemFactories, SourcesAreMadeAbsoluteAndNormalisedAsText) {
  testsupport::TemporaryDirectory directory;
  std::filesystem::create_directories(directory / "work");
  WorkingDirectory cwd(directory / "work");
  // Has to be read after the directory change, because relative sources are resolved against the
  // new directory.
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string source;
    std::string stored;
  };
  // Normalising works on the text alone. In "/a/./b/../c" the dot is dropped and ".." removes b,
  // giving "/a/c". A ".." at the root stays at the root, doubled and trailing slashes go, and an
  // empty source becomes the working directory. "/no/such/link/.." gives "/no/such" although
  // nothing exists there, so the disk isn't consulted and links aren't followed.
  const std::vector<Case> cases = {
      {"image.ext4", here + "/image.ext4"},
      {"", here},
      {"/a/./b/../c", "/a/c"},
      {"//a///b/", "/a/b"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"../sibling/./x", directory.path().string() + "/sibling/x"},
      {"/no/such/link/..", "/no/such"},
  };
  // The three factories that take a source path must agree, so each input goes through all of
  // them.
  for (const auto& c : cases) {
    EXPECT_EQ(Filesystem::block("ext4", c.source, "/", {}).source, c.stored) << c.source;
    EXPECT_EQ(Filesystem::volume("v", "ext4", c.source, "/", {}).source, c.stored) << c.source;
    EXPECT_EQ(Filesystem::virtiofs(c.source, "/", {}).source, c.stored) << c.source;
  }
}

TEST(FilesystemOptions, ReadonlyNeedsAnElementThatIsExactlyRo) {
  struct Case {
    std::vector<std::string> options;
    bool readonly;
  };
  // Elements are compared whole and with case: "ro,noexec" is a single element and isn't split at
  // the comma, so it doesn't count. The position in the list makes no difference.
  const std::vector<Case> cases = {
      {{}, false},          {{"RO"}, false}, {{"rol"}, false}, {{"ro,noexec"}, false},
      {{"rw", "ro"}, true}, {{"ro"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerResource::readonly(c.options), c.readonly);
}

TEST(FilesystemJSON, TypeAndModeObjectsNeedExactlyOneCaseMember) {
  // Closes the object opened around each case below, so the type is the only part that varies.
  const std::string rest = R"(,"source":"s","destination":"/d","options":[]})";
  const std::string oneKey = "decoding: typeMismatch at type: Invalid number of keys found, expected one.";
  struct Case {
    std::string type;
    std::string failure;
  };
  // Only known case names are counted. {"tmpfs":{},"note":1} has one and passes,
  // {"block":{},"tmpfs":{}} has two, and {"unknown":{}} has none, as does "Tmpfs" with its
  // capital; the last three share one message. Extra members inside a case object are ignored too.
  // The cache object follows the same rule one level down, where the path grows to
  // type.block.cache. A missing member is keyNotFound on the enclosing object, whereas a null one
  // is valueNotFound on the member itself.
  const std::vector<Case> cases = {
      {R"({"tmpfs":{},"note":1})", "no error"},
      {R"({"virtiofs":{"extra":true}})", "no error"},
      {R"({"block":{},"tmpfs":{}})", oneKey},
      {R"({})", oneKey},
      {R"({"unknown":{}})", oneKey},
      {R"({"Tmpfs":{}})", oneKey},
      {R"("tmpfs")", "decoding: typeMismatch at type: Expected to decode FSType but found a string instead."},
      {R"({"tmpfs":[]})",
       "decoding: typeMismatch at type.tmpfs: Expected to decode Dictionary<String, Any> but found an array "
       "instead."},
      {R"({"block":{"format":"ext4","cache":{"on":{}}}})",
       "decoding: keyNotFound at type.block: No value associated with key \"sync\"."},
      {R"({"block":{"format":null,"cache":{"on":{}},"sync":{"full":{}}}})",
       "decoding: valueNotFound at type.block.format: Expected String value but found null instead."},
      {R"({"block":{"format":"ext4","cache":"on","sync":{"full":{}}}})",
       "decoding: typeMismatch at type.block.cache: Expected to decode CacheMode but found a string "
       "instead."},
      {R"({"block":{"format":"ext4","cache":{"off":{"x":1},"y":2},"sync":{"full":{}}}})", "no error"},
      {R"({"block":{"format":"ext4","cache":{"on":{},"off":{}},"sync":{"full":{}}}})",
       "decoding: typeMismatch at type.block.cache: Invalid number of keys found, expected one."},
      {R"({"volume":{"name":"v","format":"ext4","cache":{"auto":{}}}})",
       "decoding: keyNotFound at type.volume: No value associated with key \"sync\"."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<Filesystem>(R"({"type":)" + c.type + rest), c.failure) << c.type;
}

TEST(FilesystemJSON, AllFourMembersAreRequiredAndTakenAsWritten) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // Empty strings are accepted, as the members only have to be present and of the right type.
  // Options that are absent and options that are null fail with different errors.
  const std::vector<Case> cases = {
      {R"({"type":{"tmpfs":{}},"source":"","destination":"","options":[]})", "no error"},
      {R"({"type":{"tmpfs":{}},"source":"s","destination":"d"})",
       "decoding: keyNotFound: No value associated with key \"options\"."},
      {R"({"type":{"tmpfs":{}},"source":"s","destination":"d","options":null})",
       "decoding: valueNotFound at options: Expected Array<Any> value but found null instead."},
      {R"({"source":"s","destination":"d","options":[]})",
       "decoding: keyNotFound: No value associated with key \"type\"."},
      {R"({"type":{"tmpfs":{}},"source":1,"destination":"d","options":[]})",
       "decoding: typeMismatch at source: Expected to decode String but found a number instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(recordtests::decodeFailure<Filesystem>(c.text), c.failure) << c.text;

  // Decoding must not resolve the path: the factories would turn "../x.img" into an absolute path
  // that depends on the directory of the reading process, and writing the record back would then
  // change it.
  auto relative = recordtests::decode<Filesystem>(
      R"({"type":{"block":{"format":"ext4","cache":{"on":{}},"sync":{"fsync":{}}}},"source":"../x.img",)"
      R"("destination":"rel","options":["ro"]})");
  EXPECT_EQ(relative.source, "../x.img");
  EXPECT_EQ(relative.destination, "rel");
}

TEST(FilesystemJSON, VirtiofsTypeIsABareString) {
  using VirtiofsType = FSType::VirtiofsType;
  // Written as a plain string, unlike FSType and its mode objects, which wrap the case name in an
  // object.
  EXPECT_EQ(recordtests::encode(VirtiofsType::rootfs), "\"rootfs\"");
  EXPECT_EQ(recordtests::decode<VirtiofsType>("\"data\""), VirtiofsType::data);
  EXPECT_EQ(ContainerResource::virtiofsTypeFromRawValue("Data"), std::nullopt);
  EXPECT_EQ(ContainerResource::rawValue(VirtiofsType::data), "data");
  EXPECT_NE(recordtests::decodeFailure<VirtiofsType>("\"other\""), "no error");
}

TEST(FilesystemClone, CopiesTheImageAndPointsTheCopyAtTheTarget) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "image.ext4", "image bytes");
  Filesystem original = Filesystem::block("ext4", (directory / "image.ext4").string(), "/", {"ro"});

  // Copies the image file and returns a new value that differs only in its source. The original
  // must go on pointing at its own file, which is checked below.
  Filesystem copy = original.clone((directory / "copy.ext4").string());
  EXPECT_EQ(copy.source, (directory / "copy.ext4").string());
  EXPECT_EQ(copy.type, original.type);
  EXPECT_EQ(copy.options, original.options);
  EXPECT_EQ(testsupport::readFile(directory / "copy.ext4"), "image bytes");
  EXPECT_EQ(original.source, (directory / "image.ext4").string());

  // An occupied target is refused, and both its bytes and the original value must be unchanged
  // after the throw.
  testsupport::writeFile(directory / "taken", "keep");
  EXPECT_THROW(original.clone((directory / "taken").string()), std::filesystem::filesystem_error);
  EXPECT_EQ(testsupport::readFile(directory / "taken"), "keep");
  EXPECT_EQ(original.source, (directory / "image.ext4").string());

  Filesystem missing = Filesystem::block("ext4", (directory / "missing").string(), "/", {});
  EXPECT_THROW(missing.clone((directory / "out").string()), std::filesystem::filesystem_error);
  // A failed clone must not leave an empty file at the target, since a later attempt with the same
  // path would then be refused.
  EXPECT_FALSE(std::filesystem::exists(directory / "out"));

  // A relative target is kept as passed.
  WorkingDirectory cwd(directory.path());
  // The block factory would have stored an absolute path here. The file is created in the
  // temporary directory because the process has just moved there, and the name has to be unused
  // for the copy to succeed.
  EXPECT_EQ(original.clone("relative.ext4").source, "relative.ext4");
}

}  // namespace
