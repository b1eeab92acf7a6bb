// `platform install` and `platform remove` with the release archive the
// build makes, served on 127.0.0.1: the progress lines, the ok line naming
// the managed install, what `platform status` then shows, and the failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "BackendTesting.h"
#include "Tarnwick/Main/Modes.h"
#include "TestSupport.h"

namespace platformmodetests {

namespace fs = std::filesystem;

// Runs a mode, which ends its process, in a child with standard output and
// error going to files; what it printed and the status it ended with.
testsupport::CommandResult inChild(const std::function<void()>& mode) {
  // Only the parent removes this directory. The child leaves by ending its process, which runs no
  // destructors of these locals, so the files are still there to be read after the wait.
  testsupport::TemporaryDirectory scratch;
  const auto out = (scratch / "out").string();
  const auto err = (scratch / "err").string();
  // The child gets a copy of the parent's memory, so a mode that captured locals by reference
  // still finds their values. What it changes there never reaches the parent; only the files and
  // the status do.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    // The mode should end the process itself. If it returns instead, the child ends with 99, which
    // no test here expects, and never runs on into the rest of the test program.
    mode();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal is reported the way shells do it, as 128 plus the signal number:
  // signal 9 gives 137. The files are read only now, after the child has ended and its output is
  // complete.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testsupport::readFile(out),
          testsupport::readFile(err)};
}

// Runs the built program itself, with its path as the first word. Unlike inChild, this can't hand
// over a release of the test's choosing, so the program uses what was built into it.
testsupport::CommandResult narvo(const std::vector<std::string>& words) {
  std::vector<std::string> argv{NARVO_EXECUTABLE};
  argv.insert(argv.end(), words.begin(), words.end());
  return testsupport::runCommand(argv);
}

TEST(PlatformMode, InstallsThenRemovesTheManagedRelease) {
  backendtest::PrivateUser user;
  backendtest::ReleaseHost host;
  // The digest below is computed from the copy being served, so the download passes verification
  // whatever archive the build made.
  fs::copy_file(PLATFORM_ARCHIVE, host.served() / "release.tar.gz");
  const PlatformInstaller::Release release{host.url("/release.tar.gz"),
                                           backendtest::sha256Of(host.served() / "release.tar.gz")};
  const auto root = user.home / "data/dev.orvend.narvo/platform/1.3.1";

  const auto installed = inChild([&] { Modes::platformMode("install", release); });
  ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
  const auto lines = testsupport::linesOf(installed.standardOutput);
  // This has to stop the test when lines are missing, since front() and back() on an empty vector
  // are undefined.
  ASSERT_GE(lines.size(), 3u) << installed.standardOutput;
  EXPECT_EQ(lines.front(), "Downloading container 1.3.1\u2026");
  EXPECT_EQ(lines.back(), "platform install: ok — " + root.string());
  // The digest line may stand anywhere in the output; only the first and the last line have fixed
  // places.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Verifying SHA-256 digest\u2026"), lines.end());
  EXPECT_TRUE(fs::is_regular_file(root / "bin/container-apiserver"));

  // This is a new process, so it knows of the install only through what the first one left behind,
  // not through anything held in memory.
  const auto status = narvo({"platform", "status"});
  EXPECT_EQ(status.exitStatus, 0);
  const auto statusLines = testsupport::linesOf(status.standardOutput);
  ASSERT_GE(statusLines.size(), 3u) << status.standardOutput;
  // The star marks the install in use, and the managed one must come before the shipped one, which
  // is indented by two blanks instead.
  EXPECT_EQ(statusLines[1],
            "* " + (root / "bin/container-apiserver").string() + " — 1.3.1 (installed by Narvo)");
  EXPECT_TRUE(statusLines[2].starts_with("  ")) << "the shipped install is listed, not chosen";

  const auto removed = narvo({"platform", "remove"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.standardError;
  EXPECT_EQ(removed.standardOutput, "platform remove: ok\n");
  EXPECT_FALSE(fs::exists(root));

  // Removing is not a silent no-op when nothing is installed: the second call ends with 1 and says
  // why.
  const auto again = narvo({"platform", "remove"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_TRUE(again.standardError.starts_with("platform remove failed: ")) << again.standardError;
}

TEST(PlatformMode, AnInstallThatCannotBeVerifiedFails) {
  backendtest::PrivateUser user;
  backendtest::ReleaseHost host;
  testsupport::writeFile(host.served() / "release.tar.gz", "not the release");
  // The digest has the 64 characters of a SHA-256 in hex but isn't that of the served text. The
  // failure therefore comes from comparing the two, after the download has succeeded.
  const auto wrong = inChild([&] {
    Modes::platformMode("install", {host.url("/release.tar.gz"), std::string(64, '0')});
  });
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_TRUE(wrong.standardError.starts_with("platform install failed: the downloaded archive has SHA-256 "))
      << wrong.standardError;
  // The whole failure is one line, so the reason must not bring line breaks of its own.
  EXPECT_EQ(std::count(wrong.standardError.begin(), wrong.standardError.end(), '\n'), 1);

  // This build pins no digest, so the program itself installs nothing.
  testsupport::ScopedEnvironmentVariable mirror("NARVO_PLATFORM_DOWNLOAD_URL", host.url("/"));
  // The count is taken after the first install has made its own requests. If it is unchanged after
  // the program has run, the refusal came before any download.
  const auto asked = host.requests();
  const auto pinned = narvo({"platform", "install"});
  EXPECT_EQ(pinned.exitStatus, 1);
  EXPECT_EQ(
      pinned.standardError,
      "platform install failed: no SHA-256 is pinned for the platform release archive; this build cannot "
      "install it\n");
  EXPECT_EQ(host.requests(), asked) << "nothing downloaded";
}

}  // namespace platformmodetests
