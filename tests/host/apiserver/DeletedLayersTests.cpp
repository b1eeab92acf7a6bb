// Deleted containers' writable layers: gone from their place as soon as
// they are given, freed after, and what an earlier server left is freed too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ContainerLog/Logger.h"
#include "Eventually.h"
#include "TestSupport.h"
#include "apiserver/DeletedLayers.h"

namespace deletedlayerstests {

namespace fs = std::filesystem;
using apiserver::DeletedLayers;
using testsupport::eventually;

class DeletedLayersTest : public ::testing::Test {
 protected:
  fs::path directory() const { return scratch_ / "deleted-layers"; }

  void makeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "layer";
  }

  bool directoryEmpty() const { return fs::exists(directory()) && fs::is_empty(directory()); }

  testsupport::TemporaryDirectory scratch_;
  ContainerLog::Logger log_{"test"};
};

TEST_F(DeletedLayersTest, AGivenLayerLeavesItsPlaceAtOnceAndIsFreedAfter) {
  DeletedLayers layers(directory(), log_);
  for (const auto* name : {"a/writable.ext4", "b/writable.ext4", "c/writable.ext4"}) {
    makeFile(scratch_ / name);
    layers.free(scratch_ / name);
    EXPECT_FALSE(fs::exists(scratch_ / name)) << name;
  }
  EXPECT_TRUE(eventually([&] { return directoryEmpty(); }));
  // A container without a layer (a read-only one) has none to free.
  layers.free(scratch_ / "d" / "writable.ext4");
  EXPECT_TRUE(directoryEmpty());
}

TEST_F(DeletedLayersTest, WhatAnEarlierServerLeftIsFreedAndNeverOverwritten) {
  // Leftovers under the names a new server gives first.
  makeFile(directory() / "0.ext4");
  makeFile(directory() / "1.ext4" / "unexpected");
  makeFile(scratch_ / "a" / "writable.ext4");
  DeletedLayers layers(directory(), log_);
  layers.free(scratch_ / "a" / "writable.ext4");
  EXPECT_FALSE(fs::exists(scratch_ / "a" / "writable.ext4"));
  EXPECT_TRUE(eventually([&] { return directoryEmpty(); }));
}

TEST_F(DeletedLayersTest, ALayerThatCannotBeMovedIsRemovedInPlace) {
  // The directory cannot be made: a file stands in its way.
  makeFile(directory());
  makeFile(scratch_ / "a" / "writable.ext4");
  DeletedLayers layers(directory(), log_);
  layers.free(scratch_ / "a" / "writable.ext4");
  EXPECT_FALSE(fs::exists(scratch_ / "a" / "writable.ext4"));
}

}  // namespace deletedlayerstests
