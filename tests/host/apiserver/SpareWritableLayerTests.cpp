// Writable layers handed out ready-made: each a whole, empty ext4 of the
// size asked for, the spare only for its own size and only once, and
// nothing an earlier server left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ContainerLog/Logger.h"
#include "Eventually.h"
#include "TestSupport.h"
#include "apiserver/SpareWritableLayer.h"

namespace sparewritablelayertests {

namespace fs = std::filesystem;
using apiserver::SpareWritableLayer;
using testsupport::eventually;

// 256 MiB, or 268435456 bytes, the number that also appears in the spare's file name.
constexpr std::uint64_t spareSize = 256ull << 20;

// Each test gets its own fixture object and so its own scratch directory; no spare can pass from
// one test to another.
class SpareLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("e2fsck")) GTEST_SKIP() << "needs e2fsck (e2fsprogs)";
  }

  fs::path spareDirectory() const { return scratch_ / "spares"; }
  // Has to match the name SpareWritableLayer gives its spare, `spare-268435456.ext4` here. If the
  // two differ, the waits for the spare time out.
  fs::path sparePath() const { return spareDirectory() / ("spare-" + std::to_string(spareSize) + ".ext4"); }

  // An empty ext4 filesystem made for `size` bytes (the image's own size is
  // what formatting that size gives), whole by e2fsck's reading.
  void expectEmptyLayer(const fs::path& image, std::uint64_t size) {
    // A failed ASSERT leaves only this helper, not the test that called it. That is enough to keep
    // `file_size` below from throwing on a missing image.
    ASSERT_TRUE(fs::is_regular_file(image)) << image;
    const fs::path reference = scratch_ / ("reference-" + std::to_string(size) + ".ext4");
    // Formatted once per size and reused by later calls in the same test.
    if (!fs::exists(reference)) SpareWritableLayer::format(reference, size);
    EXPECT_EQ(fs::file_size(image), fs::file_size(reference));
    // `-f` forces the check even on a filesystem marked clean, and `-n` opens it read-only and
    // answers no to every repair, so the image under test isn't changed. Exit status 0 means no
    // errors were found.
    const auto checked = testsupport::runCommand({"e2fsck", "-fn", image.string()});
    EXPECT_EQ(checked.exitStatus, 0) << checked.standardOutput << checked.standardError;
  }

  // Identifies a file across a move: a rename keeps the inode, a copy or a fresh format gets
  // another. A missing file gives 0.
  static ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  }

  testsupport::TemporaryDirectory scratch_;
  ContainerLog::Logger log_{"test"};
};

TEST_F(SpareLayers, TheSecondLayerOfTheSpareSizeIsTheSpareAndAnotherIsMadeBehindIt) {
  SpareWritableLayer spares(spareDirectory(), spareSize, log_);
  spares.make(scratch_ / "first.ext4", spareSize);
  expectEmptyLayer(scratch_ / "first.ext4", spareSize);

  ASSERT_TRUE(eventually([&] { return fs::exists(sparePath()); })) << "no spare was formatted";
  // Noted before the second `make`, which moves this file away from the spare's path.
  const ino_t spare = inodeOf(sparePath());
  spares.make(scratch_ / "second.ext4", spareSize);
  // The same inode shows that the spare itself was handed over, neither copied nor formatted anew.
  EXPECT_EQ(inodeOf(scratch_ / "second.ext4"), spare);
  expectEmptyLayer(scratch_ / "second.ext4", spareSize);

  ASSERT_TRUE(eventually([&] { return fs::exists(sparePath()); })) << "the spare was not replaced";
  // The old file still exists as `second.ext4`, so its inode number can't have been reused, and a
  // different number proves a new file.
  EXPECT_NE(inodeOf(sparePath()), spare);
  // Being visible under the final name must mean being finished, so the check needs no further
  // wait.
  expectEmptyLayer(sparePath(), spareSize);
}

TEST_F(SpareLayers, OtherSizesAreFormattedAndLeaveTheSpareAlone) {
  SpareWritableLayer spares(spareDirectory(), spareSize, log_);
  spares.make(scratch_ / "first.ext4", spareSize);
  ASSERT_TRUE(eventually([&] { return fs::exists(sparePath()); }));
  const ino_t spare = inodeOf(sparePath());

  // 512 MiB, twice the spare's size, so handing out the spare would fail the size comparison.
  const std::uint64_t otherSize = 512ull << 20;
  spares.make(scratch_ / "other.ext4", otherSize);
  expectEmptyLayer(scratch_ / "other.ext4", otherSize);
  EXPECT_EQ(inodeOf(sparePath()), spare);
}

TEST_F(SpareLayers, WhatAnEarlierServerLeftIsNeverHandedOut) {
  fs::create_directories(spareDirectory());
  // Planted before the object below is constructed, under exactly the name a ready spare would
  // have; its existence alone must not make it count as one.
  testsupport::writeFile(sparePath(), "not a filesystem");
  testsupport::writeFile(spareDirectory() / ("spare-" + std::to_string(spareSize) + ".ext4.partial"), "half");
  SpareWritableLayer spares(spareDirectory(), spareSize, log_);

  spares.make(scratch_ / "first.ext4", spareSize);
  expectEmptyLayer(scratch_ / "first.ext4", spareSize);
  const auto formattedSize = fs::file_size(scratch_ / "first.ext4");
  // Waiting for the file to exist would not do, since the planted one already does. Its 16 bytes
  // differ from the formatted size until a real spare takes its place. The error code overload
  // keeps a moment without any file from throwing.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::file_size(sparePath(), error) == formattedSize && !error;
  })) << "the left spare was not replaced";
  // The replacement has the right size by now, so this call can draw on it, and the result must
  // still be a whole filesystem.
  spares.make(scratch_ / "second.ext4", spareSize);
  expectEmptyLayer(scratch_ / "second.ext4", spareSize);
}

}  // namespace sparewritablelayertests
