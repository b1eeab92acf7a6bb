/*
 * Checks that reading a whole file returns its exact content, also when it is large or empty, and
 * that failures arrive as POSIX errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "TestSupport.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/WholeFile.h"

namespace {

TEST(WholeFile, ReadsEveryChunkAndReportsThePOSIXError) {
  testsupport::TemporaryDirectory directory;
  std::string content;
  // Running numbers make a lost, repeated or swapped chunk show up in the comparison.
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  testsupport::writeFile(directory / "big", content);
  EXPECT_EQ(VantrelOS::readWholeFile(directory / "big"), content);
  testsupport::writeFile(directory / "empty", "");
  EXPECT_EQ(VantrelOS::readWholeFile(directory / "empty"), "");

  try {
    VantrelOS::readWholeFile(directory / "missing");
    ADD_FAILURE() << "read";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(VantrelOS::isPOSIXError(error, ENOENT)) << error.what();
  }
  try {
    // Linux lets a directory be opened for reading; it is the read that fails with EISDIR.
    VantrelOS::readWholeFile(directory.path());
    ADD_FAILURE() << "read a directory";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(VantrelOS::isPOSIXError(error, EISDIR)) << error.what();
  }
}

}  // namespace
