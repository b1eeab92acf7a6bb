// Output specifications: parsing, destination preparation and the text sent
// to the builder. Relative destinations are taken from a private directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ContainerBuild/BuildExport.h"
#include "ContainerBuild/BuilderError.h"
#include "TestSupport.h"

namespace {

using ContainerBuild::BuilderError;
using ContainerBuild::BuildExport;
namespace fs = std::filesystem;

class BuildExports : public testing::Test {
 protected:
  // The current directory belongs to the whole process, so it is saved before the switch and put
  // back afterwards for the tests that follow.
  BuildExports() : previous_(fs::current_path()) { fs::current_path(directory_.path()); }
  // Runs before directory_ is destroyed, so the process has already left the directory by then.
  ~BuildExports() override { fs::current_path(previous_); }

  // The current path comes back with links resolved, so the base is made canonical to compare
  // equal. The relative part is appended as it is and need not exist.
  fs::path here(const std::string& relative) const { return fs::canonical(directory_.path()) / relative; }

  testsupport::TemporaryDirectory directory_;
  fs::path previous_;
};

TEST_F(BuildExports, Destinations) {
  fs::create_directory("out");
  // With out.tar and out.tar.1 taken, an export into out must choose out.tar.2, while the empty
  // dir still gets plain out.tar.
  std::ofstream("out/out.tar") << "x";
  std::ofstream("out/out.tar.1") << "x";
  fs::create_directory("dir");
  struct Case {
    const char* specification;
    std::string type;
    std::optional<fs::path> destination;
  };
  // Spaces around keys and values are dropped, a repeated type takes its last value, and oci is
  // accepted without a destination.
  const Case cases[] = {
      {"type=tar,dest=./image.tar", "tar", here("image.tar")},
      {"type=tar,dest=out", "tar", here("out/out.tar.2")},
      {"type=local,dest=dir", "local", here("dir/out.tar")},
      {"type=oci", "oci", std::nullopt},
      {"type=tar,dest=new/sub/x.tar", "tar", here("new/sub/x.tar")},
      {" type = tar , dest = spaced.tar ", "tar", here("spaced.tar")},
      {"type=tar,type=oci", "oci", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto output = BuildExport::parse(c.specification);
    EXPECT_EQ(output.type, c.type) << c.specification;
    EXPECT_EQ(output.destination, c.destination) << c.specification;
    EXPECT_EQ(output.rawValue, c.specification);
  }
  // Parsing creates the missing parent directories but not the output file itself.
  EXPECT_TRUE(fs::is_directory("new/sub"));
  EXPECT_FALSE(fs::exists("image.tar"));
}

TEST_F(BuildExports, Refusals) {
  std::ofstream("file.txt") << "x";
  struct Case {
    const char* specification;
    std::string entry;
    std::string reason;
  };
  // For an existing file the message names the destination alone; in the other rows it quotes the
  // whole specification. Type names are case-sensitive, so TAR is refused.
  const Case cases[] = {
      {"type=tar,dest=file.txt", "file.txt", "dest path already exists"},
      {"dest=x.tar", "dest=x.tar", "type field is required"},
      {"", "", "type field is required"},
      {"type=tar", "type=tar", "dest field is required"},
      {"type=local", "type=local", "dest field is required"},
      {"type=zip,dest=zipdir/x", "type=zip,dest=zipdir/x", "unsupported output type"},
      {"type=TAR,dest=y", "type=TAR,dest=y", "unsupported output type"},
  };
  for (const auto& c : cases) {
    try {
      BuildExport::parse(c.specification);
      ADD_FAILURE() << "accepted " << c.specification;
    } catch (const BuilderError& error) {
      EXPECT_EQ(error.kind(), BuilderError::Kind::invalidExport);
      EXPECT_EQ(error.description(), "export entry " + c.entry + " is invalid: " + c.reason)
          << c.specification;
    }
  }
  // The destination was prepared before the type was refused.
  EXPECT_TRUE(fs::is_directory("zipdir"));
}

TEST_F(BuildExports, AParentThatCannotBeMadeIsNoError) {
  // A regular file where a directory would have to be: no one can make it.
  std::ofstream("plain") << "x";
  // Failing to create the parent is not reported here: parse() still returns the path, and the
  // regular file is left in place.
  EXPECT_EQ(BuildExport::parse("type=tar,dest=plain/sub/x.tar").destination, here("plain/sub/x.tar"));
  EXPECT_TRUE(fs::is_regular_file("plain"));
}

TEST_F(BuildExports, StringFormKeepsTheDestinationLocal) {
  EXPECT_EQ(BuildExport::parse("type=oci").stringValue(), "type=oci");
  // The destination is left out, as is bad=a=b with its second equals sign, while the additional
  // field name=x is kept.
  EXPECT_EQ(BuildExport::parse("type=tar,dest=a.tar,name=x,bad=a=b").stringValue(), "type=tar,name=x");
  // Built directly, this value skips the type check in parse(), so stringValue() has to refuse
  // docker itself.
  const BuildExport made{"docker", std::nullopt, {}, "type=docker"};
  EXPECT_THROW(made.stringValue(), BuilderError);
}

}  // namespace
