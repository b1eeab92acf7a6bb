// The reference index in "state.json": a missing file, bad members, files
// that are no index, replacement and exact lookups.
#include <gtest/gtest.h>

#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Image/ImageStore/ReferenceManager.h"

namespace {

using namespace imagetest;
using Vantrel::ImageStore;

// Checks the index that maps image references to descriptors and keeps them in state.json under a
// root directory. The tests change that file behind an already opened manager and expect the next
// call to see it, so each operation works from the file and not from a copy in memory. Reading
// leaves the file alone, while creating and deleting write it anew as a whole. The last test
// covers opening, which clears away temporaries left by killed writers.
class ReferenceIndex : public ::testing::Test {
 protected:
  fs::path state() const { return directory / "root" / "state.json"; }
  Vantrel::Image::Description description(const std::string& reference, char digit) const {
    Descriptor descriptor;
    descriptor.mediaType = "application/vnd.oci.image.index.v1+json";
    // One character repeated 64 times gives a well-formed digest, so descriptions that differ in a
    // single character are easy to tell apart.
    descriptor.digest = "sha256:" + std::string(64, digit);
    descriptor.size = 10;
    return {reference, descriptor};
  }

  testsupport::TemporaryDirectory directory;
  ImageStore::ReferenceManager index{directory / "root"};
};

TEST_F(ReferenceIndex, WithoutAFileTheIndexIsEmpty) {
  EXPECT_TRUE(index.list().empty());
  expectVantrelError([&] { index.get("a:1"); }, VantrelError::Code::notFound, "image a:1 not found");
  // Neither listing nor a failed lookup may create the file; the first create() does.
  EXPECT_FALSE(fs::exists(state()));
  index.create(description("a:1", 'a'));
  EXPECT_EQ(JSONCoding::parse(testsupport::readFile(state())).size(), 1u);
  EXPECT_EQ(index.get("a:1"), description("a:1", 'a'));
}

TEST_F(ReferenceIndex, MembersThatAreNoDescriptorsAreDropped) {
  // Of the three members one is valid, one has a negative size and one is a number instead of an
  // object. A bad member costs only itself, not the whole index.
  testsupport::writeFile(state(), R"({"good":{"mediaType":"m","digest":"sha256:)" + std::string(64, 'b') +
                                      R"(","size":3},"bad":{"mediaType":"m","digest":"sha256:)" +
                                      std::string(64, 'c') + R"(","size":-1},"worse":7})");
  ASSERT_EQ(index.list().size(), 1u);
  EXPECT_EQ(index.list()[0].reference, "good");
  // Deleting an unknown reference is no error and still writes the file, which is how the two
  // dropped members disappear from disk as well.
  index.deleteReference("not-recorded");
  const auto written = JSONCoding::parse(testsupport::readFile(state()));
  EXPECT_EQ(written.size(), 1u);
  EXPECT_TRUE(written.contains("good"));
}

TEST_F(ReferenceIndex, AFileThatIsNoIndexIsRefusedAndLeftAlone) {
  // An empty file and broken JSON do not parse, while the array and the string are valid JSON but
  // not objects; all four are refused alike.
  for (const std::string text : {"", "[]", "{not json", "\"text\""}) {
    SCOPED_TRACE(text);
    testsupport::writeFile(state(), text);
    // The writing operations matter most here: treating an unreadable file as empty would let
    // create() or deleteReference() replace it and lose its records.
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { index.list(); }, [&] { index.get("a"); }, [&] { index.create(description("a", 'a')); },
             [&] { index.deleteReference("a"); }}) {
      try {
        operation();
        ADD_FAILURE() << "no error";
      } catch (const VantrelError& error) {
        EXPECT_EQ(error.code, VantrelError::Code::internalError);
        EXPECT_TRUE(error.message.starts_with("failed to load image state ")) << error.message;
      }
    }
    EXPECT_EQ(testsupport::readFile(state()), text);
  }
}

TEST_F(ReferenceIndex, ReplacementDeletionAndExactLookups) {
  index.create(description("registry.test/app:1", 'a'));
  // The second create() for a reference replaces the first without an error, so two entries remain
  // after three calls.
  index.create(description("registry.test/app:1", 'b'));
  index.create(description("other:2", 'c'));
  EXPECT_EQ(index.get("registry.test/app:1").descriptor.digest, "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(index.list().size(), 2u);
  // A reference without its host, with a different case or with a trailing space is a miss:
  // nothing is normalized or completed on lookup.
  for (const std::string miss : {"app:1", "Registry.test/app:1", "registry.test/app:1 "})
    expectVantrelError([&] { index.get(miss); }, VantrelError::Code::notFound,
                       "image " + miss + " not found");
  index.deleteReference("registry.test/app:1");
  EXPECT_EQ(index.list().size(), 1u);
  // Every write replaces the file whole: no temporary file stays beside it.
  EXPECT_EQ(testsupport::namesIn(directory / "root"), std::vector<std::string>{"state.json"});
}

}  // namespace

namespace {

// A writer killed before its rename leaves ".state.json.<uuid>"; the next
// opening of the store removes such files and nothing else.
TEST(ReferenceIndexOpening, TemporariesOfKilledWritersAreRemoved) {
  testsupport::TemporaryDirectory directory;
  const fs::path root = directory / "root";
  fs::create_directories(root);
  const std::vector<std::string> leftovers{".state.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                           ".state.json.00000000-0000-0000-0000-000000000000"};
  // Each kept name misses the pattern in one way: no temporary prefix, a suffix that is no UUID,
  // an empty suffix, another file's prefix, and a UUID in upper case.
  const std::vector<std::string> kept{"state.json", ".state.json.not-a-uuid", ".state.json.",
                                      ".other.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                      ".state.json.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"};
  for (const auto& name : leftovers) testsupport::writeFile(root / name, "{\"half\":");
  for (const auto& name : kept) testsupport::writeFile(root / name, "{}");
  // The constructor alone does the clearing; no operation has been called when the directory is
  // compared.
  ImageStore::ReferenceManager index(root);
  auto expected = kept;
  // The names are sorted because the comparison with the directory listing depends on order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testsupport::namesIn(root), expected);
  EXPECT_TRUE(index.list().empty());
}

}  // namespace
