// Version parsing, the listing of installs in preference order with their
// probed versions, and the choice among them, over install trees whose API
// servers are scripts, and over the real API server of the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BackendTesting.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using backendtest::answering;
using backendtest::scriptedInstall;
using Source = ResolvedBinary::Source;

// Checks how PlatformVersion parses and orders versions, then follows ContainerBinary from
// candidate roots to one chosen install. candidates() supplies the roots, installs() keeps those
// with an executable API server and asks it for its version, and choose() picks one or reports why
// none will do. Probed versions stay in a cache shared by the whole process, so the hanging-probe
// test empties it before it expects a changed script to be asked again.
TEST(PlatformVersion, ParsesVersionTextsAndBareVersions) {
  // Empty pieces between dots are skipped and a missing patch number is zero, so "1..4" reads as
  // 1.4.0. A fourth number is ignored, and fewer than two numbers make no version, which rules out
  // "7". A number too large for a 64-bit integer gives nullopt instead of a wrapped value.
  struct Case {
    const char* text;
    std::optional<PlatformVersion> expected;
  } cases[] = {
      {"container-apiserver version 1.3.1 (build: release, commit: a9a62e2)", PlatformVersion{1, 3, 1}},
      {"2.0", PlatformVersion{2, 0, 0}},
      {"1..4", PlatformVersion{1, 4, 0}},
      {"1.2.x", PlatformVersion{1, 2, 0}},
      {"1.2.3.4", PlatformVersion{1, 2, 3}},
      {"  tool\tversion\n0.5.0\n", PlatformVersion{0, 5, 0}},
      // Only the word after "version" counts when there is one.
      {"3.1.0 version 48230f3", std::nullopt},
      // "version" as the last word: every word is examined.
      {"build 4.5.6 version", PlatformVersion{4, 5, 6}},
      {"Version 1.2.3", PlatformVersion{1, 2, 3}},
      {"48230f3", std::nullopt},
      {"no numbers here", std::nullopt},
      {"", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"7", std::nullopt},
      // Numbers of other scripts end no prefix but do not parse as decimal.
      {"\u0661.\u0662", std::nullopt},
      {"99999999999999999999.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformVersion::parse(c.text), c.expected) << c.text;
  EXPECT_EQ(PlatformVersion({1, 3, 1}).description(), "1.3.1");
  // Parts compare as numbers from the major down: 3 is less than 10 here, although "1.10.0" sorts
  // before "1.3.1" as text.
  EXPECT_LT(PlatformVersion({1, 3, 1}), PlatformVersion({1, 10, 0}));
  EXPECT_LT(PlatformVersion({1, 9, 9}), PlatformVersion({2, 0, 0}));
  EXPECT_EQ(PlatformInstaller::pinned(), PlatformVersion({1, 3, 1}));
}

TEST(PlatformDiscovery, ListsExecutableInstallsOnceInPreferenceOrder) {
  testsupport::TemporaryDirectory tmp;
  scriptedInstall(tmp / "custom", answering("1.2.0"));
  scriptedInstall(tmp / "brew", answering("1.3.1"));
  // The text holds a valid version, but the exit status 3 makes the answer void, so the install is
  // listed with an unknown version.
  scriptedInstall(tmp / "failing", "echo 'container-apiserver version 1.3.1'; exit 3");
  scriptedInstall(tmp / "silent", "echo 'no version at all'");
  // Neither an API server that is not executable nor a directory counts.
  fs::create_directories(tmp / "plain/bin");
  testsupport::writeFile(tmp / "plain/bin/container-apiserver", "#!/bin/sh\n");
  fs::create_directories(tmp / "folder/bin/container-apiserver");

  // Three of the eight candidates have no usable API server, and "custom" comes twice. The first
  // mention decides its source, so the later bundled one is dropped and four installs remain.
  const auto found = ContainerBinary::installs({{(tmp / "missing").string(), Source::userConfigured},
                                                {(tmp / "plain").string(), Source::managed},
                                                {(tmp / "folder").string(), Source::system},
                                                {(tmp / "custom").string(), Source::userConfigured},
                                                {(tmp / "brew").string(), Source::homebrew},
                                                {(tmp / "custom").string(), Source::bundled},
                                                {(tmp / "failing").string(), Source::system},
                                                {(tmp / "silent").string(), Source::bundled}});
  // The order is that of the candidates, not of the versions: 1.2.0 stays ahead of 1.3.1. An
  // unknown version does not remove an install from the list.
  const std::vector<ResolvedBinary> expected{
      {(tmp / "custom").string(), Source::userConfigured, PlatformVersion{1, 2, 0}},
      {(tmp / "brew").string(), Source::homebrew, PlatformVersion{1, 3, 1}},
      {(tmp / "failing").string(), Source::system, std::nullopt},
      {(tmp / "silent").string(), Source::bundled, std::nullopt},
  };
  EXPECT_EQ(found, expected);
  // ASSERT ends the test here on a wrong size, which keeps the indexing below within bounds.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].apiserverPath, (tmp / "custom").string() + "/bin/container-apiserver");
  // The label joins the source and the version with a middle dot. Without a version, as for
  // found[3], it is the source's name alone.
  EXPECT_EQ(found[1].label(), "Homebrew \u00b7 1.3.1");
  EXPECT_EQ(found[3].label(), "bundled");
}

// choose() works on given values here, so the roots need not exist and no script runs.
TEST(PlatformDiscovery, ChoosesTheExactReleaseThenTheSameMajorOrUnknown) {
  const auto install = [](const char* root, Source source, std::optional<PlatformVersion> version) {
    return ResolvedBinary(root, source, version);
  };
  const auto custom120 = install("/a", Source::userConfigured, PlatformVersion{1, 2, 0});
  const auto brew131 = install("/b", Source::homebrew, PlatformVersion{1, 3, 1});
  const auto unknown = install("/c", Source::bundled, std::nullopt);
  const auto two = install("/d", Source::system, PlatformVersion{2, 0, 0});
  const auto old = install("/e", Source::managed, PlatformVersion{0, 5, 0});
  const auto brew14 = install("/f", Source::homebrew, PlatformVersion{1, 4, 0});

  // An exact 1.3.1 wins from any position. Failing that, the first install of major 1 or of
  // unknown version is taken: in {two, unknown, brew14} the 2.0.0 is passed over and the unknown
  // one comes before 1.4.0.
  struct Case {
    const char* name;
    std::vector<ResolvedBinary> installs;
    std::optional<ResolvedBinary> chosen;
  } cases[] = {
      {"an exact match wins over an earlier one of the same major", {custom120, brew131}, brew131},
      {"an earlier unknown version wins over a later same major", {two, unknown, brew14}, unknown},
      {"same major after an incompatible one", {two, brew14}, brew14},
      {"exact match behind an unknown version", {unknown, brew131}, brew131},
  };
  for (const auto& c : cases) {
    const auto resolution = ContainerBinary::choose(c.installs);
    // get_if gives a null pointer when the result is another alternative, so the assertion has to
    // come before the dereference.
    const auto* resolved = std::get_if<ContainerBinary::Resolved>(&resolution);
    ASSERT_NE(resolved, nullptr) << c.name;
    EXPECT_EQ(resolved->binary, *c.chosen) << c.name;
    EXPECT_EQ(ContainerBinary::unavailableMessage(resolution), "") << c.name;
  }

  // Both majors, 2 and 0, differ from the pinned 1, so nothing is chosen. The refused installs
  // come back in their given order, because the message names them all.
  const auto incompatible = ContainerBinary::choose({two, old});
  const auto* refused = std::get_if<ContainerBinary::Incompatible>(&incompatible);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->installs, (std::vector<ResolvedBinary>{two, old}));
  EXPECT_EQ(
      ContainerBinary::unavailableMessage(incompatible),
      "container 2.0.0 at /d, container 0.5.0 at /e \u2014 Narvo speaks container 1.3.1 and can't drive "
      "that version. Install a matching platform: Narvo's welcome screen offers one click (no "
      "administrator rights), or run `Narvo platform install`. Your existing install is left alone.");

  // An empty list is told apart from a list of unsuitable installs, since the user then needs a
  // different message.
  const auto none = ContainerBinary::choose({});
  EXPECT_TRUE(std::holds_alternative<ContainerBinary::NotFound>(none));
  EXPECT_EQ(ContainerBinary::unavailableMessage(none),
            std::string("container platform not found \u2014 install it from ") +
                ContainerBinary::releasesPage() + " or vendor it into the app");
}

TEST(PlatformDiscovery, AHangingProbeIsEndedAndItsAnswerKept) {
  testsupport::TemporaryDirectory tmp;
  // Counts its runs, then hangs in a child of its own, which holds the pipe.
  scriptedInstall(tmp / "hang", "echo run >> '" + (tmp / "runs").string() + "'; sleep 120 & wait");
  // The same candidate list serves all three calls, so differences between the calls come from the
  // cache and the script.
  const std::vector<ContainerBinary::Candidate> candidates{{(tmp / "hang").string(), Source::system}};

  std::vector<ResolvedBinary> found;
  const auto first = testsupport::timeTaken([&] { found = ContainerBinary::installs(candidates); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].version, std::nullopt);
  // The probe is given about five seconds. The upper bound lies well below the 120 seconds of the
  // sleeping child, so it also shows that installs() does not wait for that child to close the
  // pipe.
  EXPECT_GE(first, std::chrono::milliseconds(4900));
  EXPECT_LT(first, std::chrono::seconds(60));

  // The unknown version is cached like a known one. The second call gives the same result while
  // the run counter still holds one line, so a hanging install costs its delay once.
  EXPECT_EQ(ContainerBinary::installs(candidates), found);
  EXPECT_EQ(testsupport::readFile(tmp / "runs"), "run\n");

  // An emptied cache probes again.
  ContainerBinary::clearVersionCache();
  // The new script replaces the old one at the same path, so 1.3.9 can come only from a fresh
  // probe.
  scriptedInstall(tmp / "hang", answering("1.3.9"));
  EXPECT_EQ(ContainerBinary::installs(candidates).at(0).version, (PlatformVersion{1, 3, 9}));
}

TEST(PlatformDiscovery, CandidatesFollowTheUserDefaultAndTheDataDirectory) {
  backendtest::PrivateUser user;
  // Reads the candidates anew at each call, so a changed user default shows up in the next list.
  auto roots = [] {
    std::vector<std::pair<std::string, Source>> result;
    for (const auto& candidate : ContainerBinary::candidates())
      result.emplace_back(candidate.root, candidate.source);
    return result;
  };
  const std::string managed = (user.home / "data/dev.orvend.narvo/platform/1.3.1").string();
  EXPECT_EQ(PlatformInstaller::managedRoot(), managed);
  auto listed = roots();
  // With no user default set there are five roots, and none of them has to exist: candidates()
  // names places and installs() sorts out the empty ones.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], std::make_pair(managed, Source::managed));
  EXPECT_EQ(listed[1], std::make_pair(std::string("/usr/local"), Source::system));
  EXPECT_EQ(listed[2], std::make_pair(std::string("/opt/homebrew/opt/container"), Source::homebrew));
  EXPECT_EQ(listed[3], std::make_pair(std::string("/usr/local/opt/container"), Source::homebrew));
  EXPECT_EQ(listed[4].second, Source::bundled);
  // Only the end of the bundled root is compared, as its beginning depends on where the build
  // lies.
  EXPECT_TRUE(listed[4].first.ends_with("/share/narvo/vendor")) << listed[4].first;

  // An empty string counts as no setting and adds no sixth candidate.
  UserDefaults::setString("containerInstallRoot", "");
  EXPECT_EQ(roots().size(), 5u);
  UserDefaults::setString("containerInstallRoot", "/usr/local");
  listed = roots();
  // The configured root goes in front although /usr/local is also the system candidate.
  // candidates() keeps both entries; installs() is what removes the repetition.
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0], std::make_pair(std::string("/usr/local"), Source::userConfigured));
  // The setting has already reached the file in the private configuration directory, so the user's
  // real settings stay untouched.
  EXPECT_TRUE(fs::exists(user.home / "config/dev.orvend.narvo.conf"));

  // A user-configured root that is also a later candidate is listed once,
  // as configured.
  const auto root = scriptedInstall(user.home / "data/dev.orvend.narvo/platform/1.3.1", answering("1.3.1"));
  UserDefaults::setString("containerInstallRoot", root.string());
  const auto found = ContainerBinary::installs();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], ResolvedBinary(root.string(), Source::userConfigured, PlatformVersion{1, 3, 1}));
  // The number of installs is left open because the fixed system roots may hold real ones on the
  // machine running the test.
  for (std::size_t index = 1; index < found.size(); ++index)
    EXPECT_NE(found[index].installRoot, root.string());
}

TEST(PlatformDiscovery, TheBuildTreesPlatformReportsThePinnedRelease) {
  const auto found = ContainerBinary::installs({{PLATFORM_ROOT, Source::bundled}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].version, PlatformInstaller::pinned());
  const auto resolution = ContainerBinary::choose(found);
  ASSERT_TRUE(std::holds_alternative<ContainerBinary::Resolved>(resolution));
  // Both programs have to name the pinned release. parse() reads the word after "version", so the
  // different program names before it do not matter.
  for (const char* program : {"container", "container-apiserver"}) {
    const auto answer =
        testsupport::runCommand({std::string(PLATFORM_ROOT) + "/bin/" + program, "--version"});
    EXPECT_EQ(answer.exitStatus, 0) << program;
    EXPECT_EQ(PlatformVersion::parse(answer.standardOutput), PlatformInstaller::pinned())
        << answer.standardOutput;
  }
}
