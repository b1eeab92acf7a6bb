// A container's filesystem as one archive: the image's entries beneath what
// the writable layer's overlay changed, with its whiteouts and opaque
// directories honoured. The layer is made as the overlay leaves it, with
// mkfs.ext4 -d from a staging tree (a whiteout is a 0/0 character device,
// which needs root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "apiserver/LayeredExport.h"

namespace {

namespace fs = std::filesystem;

// An ext4 image of the staging tree.
fs::path imageOf(const fs::path& staging, const fs::path& image) {
  // With -d, mkfs.ext4 fills the filesystem from the tree as it makes it, so nothing has to be
  // mounted. -F lets it work on a regular file, and 16M is the size of the image. It also adds a
  // lost+found directory, which is why the expected listings have one.
  testsupport::runExpectingSuccess({"mkfs.ext4", "-q", "-F", "-d", staging.string(), image.string(), "16M"});
  return image;
}

// The names are sorted and lose tar's trailing slash for directories ("etc/" becomes "etc"), so
// the comparisons do not depend on the order in which the archive was written.
std::vector<std::string> members(const fs::path& archive) {
  const auto listed = testsupport::runCommand({"tar", "-tf", archive.string()});
  EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
  std::vector<std::string> names;
  std::istringstream lines(listed.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '/') line.pop_back();
    names.push_back(line);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string member(const fs::path& archive, const std::string& name) {
  // The exit status is not looked at: a member that is missing gives empty output, which fails the
  // caller's comparison with its text.
  return testsupport::runCommand({"tar", "-xOf", archive.string(), name}).standardOutput;
}

class LayeredExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for whiteout devices and overlay attributes";
    NARVO_REQUIRE_PROGRAM("mkfs.ext4");
    NARVO_REQUIRE_PROGRAM("tar");
    const fs::path image = directory_ / "image";
    // Each file has a part in the layer test: etc/motd is replaced, etc/hostname stays beside it,
    // gone is hidden by a whiteout, fresh/old by an opaque directory, and kept is not touched.
    for (const auto& [path, content] : std::map<std::string, std::string>{{"etc/motd", "from the image\n"},
                                                                          {"etc/hostname", "image\n"},
                                                                          {"gone/deep/file", "hidden\n"},
                                                                          {"fresh/old", "hidden too\n"},
                                                                          {"kept/file", "kept\n"}}) {
      fs::create_directories((image / path).parent_path());
      testsupport::writeFile(image / path, content);
    }
    lower_ = imageOf(image, directory_ / "image.ext4");
  }

  testsupport::TemporaryDirectory directory_;
  fs::path lower_;
};

TEST_F(LayeredExport, TheLayerReplacesHidesAndAddsEntries) {
  const fs::path layer = directory_ / "layer";
  // The layer's changes are under "diff". "work" is the overlay's own directory beside it, and
  // neither name may show up in the archive.
  const fs::path diff = layer / "diff";
  fs::create_directories(diff / "etc");
  fs::create_directories(layer / "work" / "work");
  testsupport::writeFile(diff / "etc" / "motd", "changed\n");
  testsupport::writeFile(diff / "new", "added\n");
  // One whiteout stands for a whole directory: gone/deep/file must vanish along with gone itself.
  ASSERT_EQ(::mknod((diff / "gone").c_str(), S_IFCHR | 0000, ::makedev(0, 0)), 0);
  fs::create_directories(diff / "fresh");
  // Without this attribute the two "fresh" directories would be merged and fresh/old would show.
  // The value is the single byte "y", without a terminating zero.
  ASSERT_EQ(::setxattr((diff / "fresh").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  testsupport::writeFile(diff / "fresh" / "only", "only this\n");
  const auto upper = imageOf(layer, directory_ / "layer.ext4");

  // The archive gets a directory of its own, so that the count of entries below can show that
  // nothing else was left there.
  const fs::path archive = directory_ / "out" / "export.tar";
  fs::create_directories(archive.parent_path());
  apiserver::exportLayeredFilesystem(lower_, upper, archive, directory_.path());
  EXPECT_EQ(members(archive),
            (std::vector<std::string>{"etc", "etc/hostname", "etc/motd", "fresh", "fresh/only", "kept",
                                      "kept/file", "lost+found", "new"}));
  EXPECT_EQ(member(archive, "etc/motd"), "changed\n");
  EXPECT_EQ(member(archive, "etc/hostname"), "image\n");
  EXPECT_EQ(member(archive, "new"), "added\n");
  // Nothing is left beside the archive or in the scratch directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(archive.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(directory_ / "lower.tar") || fs::exists(directory_ / "upper.tar"));
}

TEST_F(LayeredExport, WithoutALayerTheImageIsExportedAsItIs) {
  const fs::path archive = directory_ / "export.tar";
  apiserver::exportLayeredFilesystem(lower_, std::nullopt, archive, directory_.path());
  // The entries hidden in the other test, gone/deep/file and fresh/old, are all present, so it was
  // the layer that removed them there and not the reading of the image.
  EXPECT_EQ(members(archive),
            (std::vector<std::string>{"etc", "etc/hostname", "etc/motd", "fresh", "fresh/old", "gone",
                                      "gone/deep", "gone/deep/file", "kept", "kept/file", "lost+found"}));
  EXPECT_EQ(member(archive, "etc/motd"), "from the image\n");
}

}  // namespace
