// The managed install from a release archive served on 127.0.0.1: the
// download with its reports and refusals, the tool runs, the install that
// puts a complete tree in place or leaves the old one, and its removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BackendTesting.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "TestSupport.h"
#include "Thrown.h"

namespace fs = std::filesystem;
using backendtest::ReleaseHost;

namespace {

// Drives PlatformInstaller against a local release host, from single downloads and tool runs up to
// whole installs. A download is recorded as a list of Report values, with sizes in MiB and no
// fraction or total while the length is unknown. The ManagedInstall fixture serves the build's own
// archive with its digest, and its tests compare the managed directory before and after an
// install. User directories are private to each test, so leftovers can be found by listing them.
struct Report {
  std::optional<double> fraction;
  double received;
  std::optional<double> total;
};

// The callback fills a local vector by reference, so it must not be called after
// downloadWithProgress returns. If the download throws, the reports gathered so far are lost with
// it.
std::vector<Report> download(const std::string& url, const fs::path& destination) {
  std::vector<Report> reports;
  PlatformInstaller::downloadWithProgress(url, destination, [&](auto fraction, double received, auto total) {
    reports.push_back({fraction, received, total});
  });
  return reports;
}

}  // namespace

TEST(PlatformDownload, ReportsEveryTwoMebibytesAndAtTheEnd) {
  backendtest::PrivateUser user;
  ReleaseHost host;
  const std::string twoMiB = testsupport::repeated("x", 2097152);
  testsupport::writeFile(host.served() / "exact", twoMiB);
  testsupport::writeFile(host.served() / "small", "tiny body");
  testsupport::writeFile(host.served() / "odd", twoMiB + twoMiB + "12345");

  auto reports = download(host.url("/exact"), user.home / "exact");
  // A body of exactly 2 MiB gives two reports, both at fraction 1.0: one for the full step and one
  // for the end, which is reported even if no byte followed the step.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].fraction, 1.0);
  EXPECT_EQ(reports[0].received, 2.0);
  EXPECT_EQ(reports[0].total, 2.0);
  EXPECT_EQ(reports[1].fraction, 1.0);
  EXPECT_EQ(testsupport::readFile(user.home / "exact"), twoMiB);

  reports = download(host.url("/small"), user.home / "small");
  // Nine bytes never fill a step, so the closing report is the only one.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fraction, 1.0);
  EXPECT_EQ(testsupport::readFile(user.home / "small"), "tiny body");

  // Without a length: no fraction and no total until the end, which gives
  // the received size as both.
  reports = download(host.url("/nolength/odd"), user.home / "odd");
  // The body is 4 MiB and 5 bytes: reports come at 2.0 and 4.0, then one at the end for the
  // remaining five bytes.
  ASSERT_EQ(reports.size(), 3u);
  for (int index : {0, 1}) {
    EXPECT_EQ(reports[index].fraction, std::nullopt);
    EXPECT_EQ(reports[index].total, std::nullopt);
    EXPECT_EQ(reports[index].received, 2.0 * (index + 1));
  }
  EXPECT_EQ(reports[2].fraction, 1.0);
  EXPECT_EQ(reports[2].total, reports[2].received);
  // The size on disk shows that the odd tail was written too, not just the full steps.
  EXPECT_EQ(fs::file_size(user.home / "odd"), 2 * twoMiB.size() + 5);
}

TEST(PlatformDownload, RefusesOtherStatusesAndCutBodies) {
  backendtest::PrivateUser user;
  ReleaseHost host;
  testsupport::writeFile(host.served() / "archive", testsupport::repeated("abc", 400000));

  const auto missing =
      testsupport::thrownBy<CLIError>([&] { download(host.url("/absent"), user.home / "absent"); });
  EXPECT_EQ(missing.command, "platform install");
  EXPECT_EQ(missing.message, "download failed: HTTP 404");
  // No process ran, so -1 stands in place of an exit status.
  EXPECT_EQ(missing.exitCode, -1);
  // A refused status leaves no file, so an error page cannot be taken for the archive.
  EXPECT_FALSE(fs::exists(user.home / "absent"));

  // A body that ends early has to fail even though its status was accepted. The kind of exception
  // is left open.
  EXPECT_ANY_THROW(download(host.url("/cut/archive"), user.home / "cut"));
}

TEST(PlatformTools, RunToolReturnsOutputOrFailsWithIt) {
  backendtest::PrivateUser user;
  // On success the output comes back as printed, with its newline; the failure below trims it for
  // the message.
  EXPECT_EQ(PlatformInstaller::runTool("/bin/sh", {"-c", "echo one line"}), "one line\n");

  const auto failed = testsupport::thrownBy<CLIError>([] {
    PlatformInstaller::runTool("/bin/sh", {"-c", "echo ' on stderr ' >&2; exit 3"});
  });
  // The command in the error is the program and its arguments joined by spaces, without quoting,
  // so it is meant for reading and cannot be pasted back into a shell.
  EXPECT_EQ(failed.command, "/bin/sh -c echo ' on stderr ' >&2; exit 3");
  EXPECT_EQ(failed.message, "on stderr");
  EXPECT_EQ(failed.exitCode, 3);
  // A tool that fails silently gives an empty message, so callers cannot rely on the text to
  // notice a failure.
  EXPECT_EQ(testsupport::thrownBy<CLIError>([] { PlatformInstaller::runTool("/bin/false", {}); }).message,
            "");

  // A program that cannot be started throws as well, and the listing below covers this path too.
  EXPECT_ANY_THROW(PlatformInstaller::runTool((user.home / "no-such-tool").string(), {}));
  // No output file is left behind, whatever the outcome.
  EXPECT_EQ(testsupport::namesIn(user.home / "tmp"), std::vector<std::string>{});
}

class ManagedInstall : public ::testing::Test {
 protected:
  // The platform release the build makes (its `platform-archive` target),
  // served as the download.
  void SetUp() override {
    fs::copy_file(PLATFORM_ARCHIVE, host_.served() / "release.tar.gz");
    // The digest is taken from the served copy, so the download passes its check; the failure
    // cases below replace the URL or the digest.
    release_ = {host_.url("/release.tar.gz"), backendtest::sha256Of(host_.served() / "release.tar.gz")};
  }

  // Keeps the progress messages in order and drops the fractions. An exception from the install
  // passes through to the caller.
  std::vector<std::string> install(const PlatformInstaller::Release& release) {
    std::vector<std::string> messages;
    PlatformInstaller::install(
        [&](const std::string& message, std::optional<double>) { messages.push_back(message); }, release);
    return messages;
  }

  // The order of these members matters: user_ sets the private environment first, and root_ is
  // built from its home directory.
  backendtest::PrivateUser user_;
  ReleaseHost host_;
  PlatformInstaller::Release release_;
  const fs::path root_ = user_.home / "data/dev.orvend.narvo/platform/1.3.1";
};

TEST_F(ManagedInstall, InstallsTheArchiveWhereDiscoveryFindsIt) {
  // Versions probed by earlier tests in the same process would otherwise still be cached when
  // discovery runs below.
  ContainerBinary::clearVersionCache();
  const auto messages = install(release_);
  // A lower bound, as the number of progress reports depends on the size of the archive.
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages.front(), "Downloading container 1.3.1\u2026");
  EXPECT_EQ(messages.back(), "Installed to " + root_.string());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Extracting installer payload\u2026"),
            messages.end());

  // The install also points the running process at the new root. PrivateUser holds this variable,
  // so the change ends with the test.
  EXPECT_EQ(std::getenv("CONTAINER_INSTALL_ROOT"), root_.string());
  EXPECT_EQ(testsupport::readFile(root_ / "bin/container-apiserver"),
            testsupport::readFile(fs::path(PLATFORM_ROOT) / "bin/container-apiserver"));
  // No root is configured in the private settings, so the managed install comes first.
  const auto found = ContainerBinary::installs();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0],
            ResolvedBinary(root_.string(), ResolvedBinary::Source::managed, PlatformVersion{1, 3, 1}));
  // Only the install is left beside it: the work folder is gone.
  EXPECT_EQ(testsupport::namesIn(root_.parent_path()), std::vector<std::string>{"1.3.1"});

  // A second install replaces the first.
  testsupport::writeFile(root_ / "stale-file", "old");
  // The whole directory is exchanged, not merged: a file that is absent from the archive does not
  // survive.
  install(release_);
  EXPECT_FALSE(fs::exists(root_ / "stale-file"));
  EXPECT_EQ(testsupport::namesIn(root_.parent_path()), std::vector<std::string>{"1.3.1"});

  PlatformInstaller::removeManaged();
  EXPECT_FALSE(fs::exists(root_));
  // Removing an install that is already gone is an error, not a silent success.
  EXPECT_ANY_THROW(PlatformInstaller::removeManaged());
}

TEST_F(ManagedInstall, AFailedInstallKeepsThePreviousOne) {
  install(release_);
  testsupport::writeFile(root_ / "marker", "previous install");
  testsupport::writeFile(host_.served() / "other.tar.gz", "not the release");
  // Packs just the empty config directory. The archive is valid and its digest will match, so the
  // install gets past the checks of the download and fails on the payload.
  const auto emptyArchive =
      testsupport::runCommand({"tar", "-czf", (host_.served() / "noserver.tar.gz").string(), "-C",
                               user_.home.path().string(), "config"});
  ASSERT_EQ(emptyArchive.exitStatus, 0);

  // An empty message means that any exception will do, as for the cut download, whose error text
  // is not fixed.
  struct Case {
    const char* name;
    PlatformInstaller::Release release;
    std::string message;
  } cases[] = {
      {"digest mismatch",
       {host_.url("/other.tar.gz"), release_.sha256},
       "the downloaded archive has SHA-256 " + backendtest::sha256Of(host_.served() / "other.tar.gz") +
           ", expected " + release_.sha256},
      {"cut download", {host_.url("/cut/release.tar.gz"), release_.sha256}, ""},
      {"missing release", {host_.url("/absent.tar.gz"), release_.sha256}, "download failed: HTTP 404"},
      {"no pinned digest",
       {release_.url, ""},
       "no SHA-256 is pinned for the platform release archive; this build cannot install it"},
      {"archive without the API server",
       {host_.url("/noserver.tar.gz"), backendtest::sha256Of(host_.served() / "noserver.tar.gz")},
       "payload is missing bin/container-apiserver"},
  };
  for (const auto& c : cases) {
    try {
      install(c.release);
      ADD_FAILURE() << c.name << ": installed";
    } catch (const CLIError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(error.message, c.message) << c.name;
      }
      EXPECT_EQ(error.command, "platform install") << c.name;
    } catch (const std::exception& error) {
      EXPECT_TRUE(c.message.empty()) << c.name << ": " << error.what();
    }
    // Checked after each failure: the marker shows that the old tree is intact, and the listing
    // shows that no work folder stayed beside it.
    EXPECT_EQ(testsupport::readFile(root_ / "marker"), "previous install") << c.name;
    EXPECT_EQ(testsupport::namesIn(root_.parent_path()), std::vector<std::string>{"1.3.1"}) << c.name;
  }
  // Shows that the request reached the host, so the 404 in the table was a real answer.
  EXPECT_EQ(host_.requests().find("/absent.tar.gz") != std::string::npos, true);
}

TEST(ManagedRelease, TheBuildsReleaseIsNamedForItsArchitecture) {
  const auto release = PlatformInstaller::Release::pinnedRelease();
  EXPECT_TRUE(release.url.ends_with("/1.3.1/" + PlatformInstaller::archiveName())) << release.url;
  EXPECT_TRUE(PlatformInstaller::archiveName() == "container-1.3.1-amd64.tar.gz" ||
              PlatformInstaller::archiveName() == "container-1.3.1-arm64.tar.gz");
  // Set after the first checks because pinnedRelease() reads the variable at each call. The mirror
  // replaces the front of the URL, while the version and the archive name are still appended.
  // Nothing is downloaded.
  testsupport::ScopedEnvironmentVariable mirror("NARVO_PLATFORM_DOWNLOAD_URL", "http://127.0.0.1:9/mirror");
  EXPECT_EQ(PlatformInstaller::Release::pinnedRelease().url,
            "http://127.0.0.1:9/mirror/1.3.1/" + PlatformInstaller::archiveName());
}
