// `narvo run`, `exec`, `stats`, `pull` and `system start`/`stop` against the
// real platform: what each prints, the statuses they end with, and what they
// leave in the platform.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "NarvoPlatform.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "TmuxSession.h"
#include "launchd/JobStore.h"

namespace containermodestests {

using testsupport::CommandResult;

// Runs `narvo` against a platform shared by the suite and compares its output and exit status with
// what the container client reports, so that a message is checked against the platform's real
// state. The first test that gets through SetUp pushes and pulls the image and starts the
// services; later ones find them ready and begin without containers, since TearDown deletes them
// all. Tests that need a terminal run the program in a tmux pane and read its screen or files
// written by the shell around it. The system test has a fixture of its own, because stopping the
// services would take them from the others.
class ContainerModes : public narvoplatform::NarvoPlatform {
 protected:
  void SetUp() override {
    NarvoPlatform::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    image_ = reference("narvo/busybox:v1");
    // Set by startPlatform and kept for the suite, so the push and pull below are done once.
    if (shared_->started) return;
    push("narvo/busybox:v1");
    startPlatform();
    ASSERT_FALSE(HasFatalFailure());
    const auto pulled = narvo({"pull", image_});
    ASSERT_EQ(pulled.exitStatus, 0) << describe(pulled);
    ASSERT_EQ(pulled.standardOutput, "pull: ok — " + image_ + "\n");
  }

  // Every test starts with no container.
  void TearDown() override {
    // shared_ is null when the suite was skipped, and TearDown still runs then.
    if (shared_ && shared_->started) testsupport::deleteEveryContainer();
  }

  // Turns the client's exception into an empty result, so that tests can ask whether a container
  // exists. Any other failure of the call also reads as "not there".
  static std::optional<ContainerResource::ContainerSnapshot> find(const std::string& id) {
    try {
      return ContainerAPIClient::ContainerClient().get(id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string image_;
};

TEST_F(ContainerModes, DetachedRunsWithTheirOptionsAndExecIntoThem) {
  const auto shared = home_ / "shared";
  std::filesystem::create_directories(shared);
  testsupport::writeFile(shared / "note", "from the host\n");
  const auto idFile = home_ / "web.cid";

  const auto web =
      narvo({"run", "-d", "--name", "web", "-e", "GREETING=hello", "-v", shared.string() + ":/data", "-p",
             "127.0.0.1:18080:80", "--cidfile", idFile.string(), image_, "sleep", "600"});
  ASSERT_EQ(web.exitStatus, 0) << describe(web);
  EXPECT_EQ(web.standardOutput, "web\n");
  EXPECT_EQ(web.standardError, "");
  EXPECT_EQ(testsupport::readFile(idFile), "web");
  struct stat status {};
  ASSERT_EQ(::stat(idFile.c_str(), &status), 0);
  // The mask drops the file type from st_mode and keeps the permission and set-id bits, so 0644
  // means that none of the latter is set either.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  const auto snapshot = find("web");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, ContainerResource::RuntimeStatus::running);
  ASSERT_EQ(snapshot->configuration.publishedPorts.size(), 1u);
  EXPECT_EQ(snapshot->configuration.publishedPorts[0].hostPort(), 18080);
  EXPECT_EQ(snapshot->configuration.publishedPorts[0].containerPort(), 80);

  // Not a terminal: the command's output and status come back as they are.
  const auto exec = narvo({"exec", "web", "sh", "-c", "echo $GREETING; cat /data/note; exit 7"});
  EXPECT_EQ(exec.exitStatus, 7) << describe(exec);
  EXPECT_EQ(exec.standardOutput, "hello\nfrom the host\n");
  // The shell prints "none" when TERM is unset or empty, so without a terminal no TERM is made up
  // for the command.
  const auto noTerm = narvo({"exec", "web", "sh", "-c", "echo ${TERM:-none}"});
  EXPECT_EQ(noTerm.standardOutput, "none\n") << describe(noTerm);
  // No command: a shell reading standard input.
  const auto shell = narvo({"exec", "web"}, "echo from stdin\nexit 4\n");
  EXPECT_EQ(shell.exitStatus, 4) << describe(shell);
  EXPECT_EQ(shell.standardOutput, "from stdin\n");

  // The same id file again: refused before anything is made.
  const auto again = narvo({"run", "-d", "--cidfile", idFile.string(), image_, "true"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.standardError,
            "run failed: container ID file found, make sure the other container isn't running or delete " +
                idFile.string() + "\n");

  // An id file that cannot be written costs the container.
  const auto lostFile = home_ / "no" / "such" / "folder";
  // The folders above the file do not exist, so the write fails.
  const auto lost =
      narvo({"run", "-d", "--name", "lost", "--cidfile", lostFile.string(), image_, "sleep", "600"});
  EXPECT_EQ(lost.exitStatus, 1);
  EXPECT_EQ(lost.standardError, "run failed: failed to write cidfile at " + lostFile.string() + "\n");
  EXPECT_FALSE(find("lost"));

  // Without a name, the id is a new lower-case UUID.
  const auto anonymous = narvo({"run", "-d", image_, "sleep", "600"});
  ASSERT_EQ(anonymous.exitStatus, 0) << describe(anonymous);
  std::string id;
  // The group leaves out the line feed, so id can be looked up as it is.
  EXPECT_TRUE(RE2::FullMatch(anonymous.standardOutput,
                             "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\n", &id))
      << anonymous.standardOutput;
  EXPECT_TRUE(find(id));

  const auto verbose =
      narvo({"run", "-d", "--verbose", "--pull", "always", "--name", "loud", image_, "true"});
  EXPECT_EQ(verbose.exitStatus, 0) << describe(verbose);
  // Compares the end only, which leaves room for lines printed before these.
  EXPECT_TRUE(
      verbose.standardOutput.ends_with("pulling " + image_ + " (--pull always)\nresolved name: loud\nloud\n"))
      << describe(verbose);

  // A stopped container is not exec'd into.
  const auto stopped = narvo({"run", "--name", "done", image_, "true"});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  const auto late = narvo({"exec", "done", "true"});
  EXPECT_EQ(late.exitStatus, 1);
  EXPECT_EQ(late.standardError, "container done is not running\n");

  const auto stats = narvo({"stats", "web"});
  EXPECT_EQ(stats.exitStatus, 0);
  const auto lines = testsupport::linesOf(stats.standardOutput);
  ASSERT_EQ(lines.size(), 3u) << stats.standardOutput;
  // nil is allowed where a figure may be missing, but pids must be at least 1, since the
  // container's sleep is running.
  for (const auto& line : lines)
    EXPECT_TRUE(RE2::FullMatch(line,
                               "cpuUsec=\\d+ mem=\\d+ limit=(\\d+|nil) rx=(\\d+|nil) tx=(\\d+|nil) "
                               "blockR=(\\d+|nil) blockW=(\\d+|nil) pids=[1-9]\\d*"))
        << line;
}

TEST_F(ContainerModes, AttachedRunsFollowTheLogAndEndWithTheContainersStatus) {
  const auto three = narvo({"run", "--rm", "--name", "three", image_, "sh", "-c", "echo hi; exit 3"});
  EXPECT_EQ(three.exitStatus, 3) << describe(three);
  EXPECT_EQ(three.standardOutput, "hi\n");
  // The notice goes to standard error, so that standard output holds just what the container
  // wrote.
  EXPECT_EQ(three.standardError, "Attaching to logs (Ctrl-C detaches; container keeps running)\n");
  EXPECT_FALSE(find("three")) << "--rm removes it once its status is known";

  const auto quiet = narvo({"run", "-q", "--name", "hush", image_, "echo", "quiet"});
  EXPECT_EQ(quiet.exitStatus, 0) << describe(quiet);
  EXPECT_EQ(quiet.standardOutput, "quiet\n");
  EXPECT_EQ(quiet.standardError, "");
  EXPECT_TRUE(find("hush")) << "without --rm it stays";

  // This reference was not pushed, but the message shows that the run ends at the local lookup
  // because of --pull never.
  const auto absent = narvo({"run", "--pull", "never", reference("narvo/absent:v1"), "true"});
  EXPECT_EQ(absent.exitStatus, 1);
  EXPECT_EQ(absent.standardError, "run failed: image not present locally and --pull never was given: " +
                                      reference("narvo/absent:v1") + "\n");

  const auto badName = narvo({"run", "-d", "--name", "a b", image_, "true"});
  EXPECT_EQ(badName.exitStatus, 1);
  EXPECT_EQ(badName.standardError,
            "run failed: \"a b\" is not a valid container name (letters, digits, and . _ - only)\n");
}

TEST_F(ContainerModes, AnInterruptedAttachedRunLeavesTheContainerRunning) {
  // The single quotes keep the inner commands together for the container's shell, while $? after
  // them belongs to the pane's shell and gives the status of narvo.
  const testsupport::TmuxSession screen(120, 30,
                                        std::string(NARVO_EXECUTABLE) + " run --rm --name sleeper " + image_ +
                                            " sh -c 'echo started; sleep 600'; echo status=$?; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  // The interrupt must wait for this output: sent earlier, it could reach the program before it is
  // attached to the log.
  ASSERT_TRUE(screen.waitFor([](const auto& s) {
    return s.screenText().find("started") != std::string::npos;
  })) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "C-c"});
  ASSERT_TRUE(screen.waitFor([](const auto& s) {
    return s.screenText().find("status=") != std::string::npos;
  })) << screen.screenText();
  const auto text = screen.screenText();
  // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
  EXPECT_NE(text.find("status=130"), std::string::npos) << text;
  EXPECT_NE(text.find("detached — container sleeper keeps running and will NOT be auto-removed"),
            std::string::npos)
      << text;
  // The run was given --rm, so a container that is still there and running shows that detaching
  // cancels the removal.
  const auto left = find("sleeper");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, ContainerResource::RuntimeStatus::running);
}

TEST_F(ContainerModes, InteractiveExecGivesTheTerminalBackAsItWas) {
  ASSERT_EQ(narvo({"run", "-d", "--name", "box", image_, "sleep", "600"}).exitStatus, 0);
  const auto scratch = home_.path().string();
  // The settings before and after, and the status, land in files.
  const testsupport::TmuxSession screen(100, 30,
                                        "cd " + scratch + " && stty -g > before && " + NARVO_EXECUTABLE +
                                            " exec box; echo $? > status; stty -g > after; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  // The prompt of the root shell in the container; keys sent before it appears might not reach
  // that shell.
  ASSERT_TRUE(screen.waitFor([](const auto& s) { return s.screenText().find("#") != std::string::npos; }))
      << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "-l", "echo term=$TERM; exit 5"});
  screen.tmux({"send-keys", "-t", screen.name(), "Enter"});
  // The pane's shell writes status before it opens after, so status can be read once after exists.
  ASSERT_TRUE(screen.waitFor([&](const auto&) { return std::filesystem::exists(home_ / "after"); }))
      << screen.screenText();
  // The typed line shows "term=$TERM" on the screen, so just the shell's answer can match.
  EXPECT_NE(screen.screenText().find("term=xterm-256color"), std::string::npos) << screen.screenText();
  EXPECT_EQ(testsupport::readFile(home_ / "status"), "5\n");
  EXPECT_EQ(testsupport::readFile(home_ / "after"), testsupport::readFile(home_ / "before"))
      << "the terminal is back in its saved state";
}

// A platform of its own: this suite stops it.
class SystemModes : public narvoplatform::NarvoPlatform {};

// shared_->started stays true after the stop, so startPlatform would not start the services again
// for another test added to this suite.
TEST_F(SystemModes, StartThenStopTheServices) {
  push("narvo/busybox:v1");
  startPlatform();
  ASSERT_FALSE(HasFatalFailure());
  // Left running on purpose, so that `system stop` has a container's job to unload.
  ASSERT_EQ(
      narvo({"run", "-d", "--name", "lasting", reference("narvo/busybox:v1"), "sleep", "600"}).exitStatus, 0);
  const auto stopped = narvo({"system", "stop"});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  EXPECT_EQ(stopped.standardOutput, "system stop: ok\n");
  // Reads the job store directly instead of relying on the program's own "ok".
  for (const auto& label : launchd::JobStore::open().loadedLabels())
    EXPECT_FALSE(label.starts_with("com.veduv.container.")) << label;
}

}  // namespace containermodestests
