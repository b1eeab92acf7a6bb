/*
 * Tests how a program finds its version: from the information file of an app bundle around its
 * executable, or else from the version compiled in. The bundle cases run on a small tree of empty
 * files in a temporary directory, and the remaining tests compare the fixed texts of this build. A
 * new version number has to be changed in the expected values here as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "CVersion/CVersion.h"
#include "ContainerVersion/Bundle.h"
#include "ContainerVersion/CommandLine.h"
#include "ContainerVersion/ReleaseVersion.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace ContainerVersion;

namespace {

// The version is inserted without escaping, so a caller has to write markup characters as
// entities, as the bundle test does with &amp;.
std::string infoPlist(const std::string& shortVersion) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleName</key>\n\t<string>X</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         shortVersion + "</string>\n</dict>\n</plist>\n";
}

// Makes <root>/<relative> as an empty executable file.
fs::path makeExecutable(const fs::path& root, const fs::path& relative) {
  const auto path = root / relative;
  // The parent folders have to exist before the file can be written.
  fs::create_directories(path.parent_path());
  testsupport::writeFile(path, "");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace

// These come from C functions returning character pointers, so they are compared as strings and
// not by address.
TEST(CVersion, CarriesTheBuildsTexts) {
  EXPECT_STREQ(get_git_commit(), "unspecified");
  EXPECT_STREQ(get_release_version(), "1.3.1");
  EXPECT_STREQ(get_vantrel_version(), "0.42.0");
  EXPECT_STREQ(get_container_builder_shim_version(), "0.13.1");
}

TEST(ReleaseVersion, VersionComesFromTheEnclosingBundleOrTheBuild) {
  testsupport::TemporaryDirectory tmp;
  const auto inBundle = makeExecutable(tmp.path(), "Applications/X.app/Contents/MacOS/x");
  // The entity shows that the property list is really parsed: the expected version has a plain &
  // in its place.
  testsupport::writeFile(tmp / "Applications/X.app/Contents/Info.plist", infoPlist("1.2.3 &amp; more"));
  const auto bundleWithoutInfo = makeExecutable(tmp.path(), "Y.app/Contents/MacOS/y");
  const auto brokenInfo = makeExecutable(tmp.path(), "Broken.app/Contents/MacOS/b");
  // The text breaks off inside the dictionary, so parsing fails, and the version has to fall back
  // instead of raising an error.
  testsupport::writeFile(tmp / "Broken.app/Contents/Info.plist", "<plist><dict><key>a</key>");
  const auto plain = makeExecutable(tmp.path(), "usr/local/bin/x");
  const auto notApp = makeExecutable(tmp.path(), "Z.application/Contents/MacOS/z");
  fs::create_directories(tmp / "links");
  // The path of the link itself has no bundle around it; only after following the link is X.app
  // found.
  fs::create_symlink(inBundle, tmp / "links/x");

  struct Case {
    const char* name;
    fs::path executable;
    std::string expected;
  } cases[] = {
      {"inside a bundle", inBundle, "1.2.3 & more"},
      {"link into a bundle", tmp / "links/x", "1.2.3 & more"},
      {"bundle without information", bundleWithoutInfo, "1.3.1"},
      {"information that does not parse", brokenInfo, "1.3.1"},
      {"outside any bundle", plain, "1.3.1"},
      {"folder not ending in .app", notApp, "1.3.1"},
      {"missing file keeps its path", tmp / "Gone.app/Contents/MacOS/g", "1.3.1"},
      {"too few components", "/x", "1.3.1"},
  };
  // Each fallback row gives 1.3.1, which differs from the 1.2.3 of the bundle, so the two sources
  // cannot be confused.
  for (const auto& c : cases) EXPECT_EQ(ReleaseVersion::version(c.executable), c.expected) << c.name;

  const auto bundle = Bundle::appBundle(tmp / "links/x");
  ASSERT_TRUE(bundle.has_value());
  // The expected path is made canonical too, since the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(bundle->bundlePath(), fs::canonical(tmp / "Applications/X.app"));
}

TEST(ReleaseVersion, TextsOfThisBuild) {
  EXPECT_EQ(ReleaseVersion::buildType(), "release");
  EXPECT_EQ(ReleaseVersion::gitCommit(), std::optional<std::string>("unspecified"));
  // The test program is not inside a bundle, so the compiled-in version shows.
  EXPECT_EQ(ReleaseVersion::version(), "1.3.1");
  // The commit is cut to its first seven characters, so unspecified becomes unspeci.
  EXPECT_EQ(ReleaseVersion::singleLine("container"),
            "container version 1.3.1 (build: release, commit: unspeci)");
}

TEST(CommandLine, ExecutablePathIsThisProgram) {
  const auto path = CommandLine::executablePath();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "ContainerVersionTests");
  // Compares the file itself and not the spelling of the path, so it holds even if the two paths
  // are written differently.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}
