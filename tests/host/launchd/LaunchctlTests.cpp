/*
 * Runs the program at LAUNCHCTL_PATH against a private runtime directory and checks its exit
 * statuses, its listing and the processes behind it. The tests that load a job write a property
 * list into the scratch directory, bootstrap it into the user's domain and read the effects back
 * through `list`, `print`, the job store, the file system or /proc. The fixture sets
 * XDG_RUNTIME_DIR before each test and boots out what is left afterwards, so no test sees
 * another's jobs. Effects that come later than the command's return are polled with waitFor; the
 * others are checked at once and so must hold when the command returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ContainerPlugin/LaunchPlist.h"
#include "LaunchdTestSupport.h"
#include "launchd/ExitStatus.h"

using namespace launchdtest;
using ContainerPlugin::LaunchPlist;

namespace {

class Launchctl : public LaunchdFixture {
 protected:
  // The file name is the caller's choice, so two calls with one name write to the same path.
  std::string writePlist(const std::string& name, const LaunchPlist& plist) {
    const auto path = scratch_ / name;
    testsupport::writeFile(path, plist.encode());
    return path.string();
  }

  // The program sleeps for 300 seconds, far beyond the 20 second default of waitFor, so a process
  // that disappears during a test was ended and did not simply finish.
  std::string sleeper(const std::string& label, bool runAtLoad,
                      std::optional<bool> keepAlive = std::nullopt) {
    LaunchPlist::Options options;
    options.runAtLoad = runAtLoad;
    options.keepAlive = keepAlive;
    return writePlist(label + ".plist", LaunchPlist(label, {"sleep", "300"}, options));
  }
};

TEST_F(Launchctl, ExitStatusesTellTheCasesApart) {
  testsupport::writeFile(scratch_ / "bad.plist", "<plist><dict><key>Label</key></dict></plist>");
  // A well-formed domain that belongs to someone else: for user id 1000 it is user/1001.
  const std::string other = "user/" + std::to_string(::getuid() + 1);
  // No row loads a job, so the rows do not depend on their order. The `kill` rows show which check
  // wins: "nine" and "0" are invalid although the label is not loaded either, while "9" gets as
  // far as the missing job.
  struct Case {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{}, launchd::exitUsage},
      {{"frobnicate"}, launchd::exitUsage},
      {{"bootstrap", domain()}, launchd::exitUsage},
      {{"bootstrap", other, sleeper("x", false)}, launchd::exitInvalid},
      {{"bootstrap", domain(), (scratch_ / "missing.plist").string()}, launchd::exitInvalid},
      {{"bootstrap", domain(), (scratch_ / "bad.plist").string()}, launchd::exitInvalid},
      {{"bootout", domain() + "/none"}, launchd::exitNotLoaded},
      {{"bootout", "none"}, launchd::exitInvalid},
      {{"bootout", other + "/none"}, launchd::exitInvalid},
      {{"kickstart", "-k", domain() + "/none"}, launchd::exitNotLoaded},
      {{"kill", "9", domain() + "/none"}, launchd::exitNotLoaded},
      {{"kill", "nine", domain() + "/none"}, launchd::exitInvalid},
      {{"kill", "0", domain() + "/none"}, launchd::exitInvalid},
      {{"list", "none"}, launchd::exitNotLoaded},
      {{"print", domain() + "/none"}, launchd::exitNotLoaded},
      {{"list"}, launchd::exitSuccess},
      {{"print", domain()}, launchd::exitSuccess},
  };
  for (const auto& c : cases) {
    const auto result = launchctl(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status)
        << testing::PrintToString(c.arguments) << ": " << result.standardError;
  }
  const auto managername = launchctl({"managername"});
  EXPECT_EQ(managername.exitStatus, 0);
  EXPECT_EQ(managername.standardOutput, "Background\n");
  // Only the header is left, which also shows that the refused bootstraps above left no entry
  // behind.
  EXPECT_EQ(launchctl({"list"}).standardOutput, "PID\tStatus\tLabel\n");
}

TEST_F(Launchctl, LoadStartRestartAndUnloadAJob) {
  const std::string target = domain() + "/t.sleep";
  ASSERT_EQ(launchctl({"bootstrap", domain(), sleeper("t.sleep", false)}).exitStatus, 0);
  // Loaded without RunAtLoad, the job is listed but has no process, which the pid column shows as
  // "-".
  EXPECT_EQ(listedPid("t.sleep"), "-");
  EXPECT_EQ(launchctl({"list", "t.sleep"}).exitStatus, 0);
  // A loaded job without a process is told apart from a label that is not loaded at all.
  EXPECT_EQ(launchctl({"kill", "15", target}).exitStatus, launchd::exitNotRunning);
  EXPECT_EQ(launchctl({"bootstrap", domain(), sleeper("t.sleep", true)}).exitStatus,
            launchd::exitAlreadyLoaded);

  // The copy the supervisor keeps is private to the user.
  struct stat status {};
  ASSERT_EQ(::stat((runtime_ / "launchd/jobs/t.sleep/service.plist").c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  ASSERT_EQ(launchctl({"kickstart", target}).exitStatus, 0);
  const auto first = listedPid("t.sleep");
  ASSERT_TRUE(first && *first != "-");
  // Without -k a running job is left alone and the command still succeeds, so the pid stays the
  // same.
  EXPECT_EQ(launchctl({"kickstart", target}).exitStatus, 0);
  EXPECT_EQ(listedPid("t.sleep"), first);

  ASSERT_EQ(launchctl({"kickstart", "-k", target}).exitStatus, 0);
  const auto second = listedPid("t.sleep");
  ASSERT_TRUE(second && *second != "-" && *second != *first);
  // Checked without polling: the old process has to be gone by the time `kickstart -k` returns.
  EXPECT_FALSE(processExists(std::stoi(*first)));
  // The line pairs the pid of the new process with the status of the previous one: 143 is 128 +
  // 15, an end by SIGTERM.
  EXPECT_NE(launchctl({"list"}).standardOutput.find(*second + "\t143\tt.sleep\n"), std::string::npos);
  EXPECT_NE(launchctl({"print", target}).standardOutput.find("state = running"), std::string::npos);

  ASSERT_EQ(launchctl({"bootout", target}).exitStatus, 0);
  EXPECT_EQ(listedPid("t.sleep"), std::nullopt);
  EXPECT_FALSE(processExists(std::stoi(*second)));
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "launchd/jobs/t.sleep"));
  EXPECT_EQ(launchctl({"bootout", target}).exitStatus, launchd::exitNotLoaded);
}

// Without its supervisor no command can reach a job any more, so the job
// must not outlive it.
TEST_F(Launchctl, AJobDiesWithItsSupervisor) {
  ASSERT_EQ(launchctl({"bootstrap", domain(), sleeper("t.orphan", true)}).exitStatus, 0);
  // The listing has no column for the supervisor, so its pid is taken from the job store.
  const auto state = launchd::JobStore::open().readState("t.orphan");
  ASSERT_TRUE(state && state->pid > 0 && state->supervisor > 0);
  // SIGKILL cannot be caught, so the supervisor has no chance to stop the job on its way out.
  ASSERT_EQ(::kill(state->supervisor, SIGKILL), 0);
  // Whoever inherits the job may be slow to reap it: a zombie is gone too.
  const auto gone = [pid = state->pid] {
    std::string stat;
    try {
      stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      // The stat file cannot be read once the process is gone, so the signal check decides then.
      return !processExists(pid);
    }
    // The program name stands in parentheses and may contain ')' itself, so the last one is
    // searched. In "123 (sleep) Z 1" the four characters from there are ") Z ", the state of a
    // zombie.
    const auto end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 4, ") Z ") == 0;
  };
  EXPECT_TRUE(waitFor(gone)) << "the job " << state->pid << " outlived its supervisor";
}

TEST_F(Launchctl, JobsGetTheirEnvironmentStreamsAndDirectory) {
  LaunchPlist::Options options;
  options.runAtLoad = true;
  options.environment = std::map<std::string, std::string>{{"GREETING", "hello there"}};
  options.cwd = scratch_.path().string();
  options.stdout = (scratch_ / "out.log").string();
  const std::string plist = writePlist(
      "env.plist",
      LaunchPlist("t.env", {"/bin/sh", "-c", "echo \"$GREETING|$XDG_RUNTIME_DIR|$(pwd)|${SECRET-unset}\""},
                  options));
  ::setenv("SECRET", "from the caller", 1);
  // SECRET is set in the caller's environment just for this command. The shell prints "unset" for
  // it only if the variable did not reach the job.
  const auto result = launchctl({"bootstrap", domain(), plist});
  ::unsetenv("SECRET");
  // Checked after unsetenv, because a failed ASSERT leaves the test and would leave SECRET set for
  // later ones.
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;

  std::string output;
  // The file may be missing or still empty at first; the newline that ends echo's output marks it
  // as complete.
  ASSERT_TRUE(waitFor([&] {
    output = std::filesystem::exists(scratch_ / "out.log") ? testsupport::readFile(scratch_ / "out.log") : "";
    return output.ends_with("\n");
  }));
  EXPECT_EQ(output, "hello there|" + runtime_.path().string() + "|" + scratch_.path().string() + "|unset\n");
  // The output can be there before the shell has exited, so the end of the process is awaited
  // separately before its status is read.
  ASSERT_TRUE(waitFor([&] { return listedPid("t.env") == "-"; }));
  EXPECT_NE(launchctl({"list"}).standardOutput.find("-\t0\tt.env\n"), std::string::npos);
}

TEST_F(Launchctl, KeptAliveJobIsRestartedAndAMissingProgramRecorded) {
  // RunAtLoad is false here, so it is KeepAlive alone that gives the job a process at load.
  ASSERT_EQ(launchctl({"bootstrap", domain(), sleeper("t.alive", false, true)}).exitStatus, 0);
  const auto first = listedPid("t.alive");
  ASSERT_TRUE(first && *first != "-");
  ASSERT_EQ(launchctl({"kill", "9", domain() + "/t.alive"}).exitStatus, 0);
  std::optional<std::string> second;
  // Between the two processes the pid column may show "-" or still the old pid, so only a
  // different number counts as a restart.
  ASSERT_TRUE(waitFor([&] {
    second = listedPid("t.alive");
    return second && *second != "-" && *second != *first;
  }));
  // 137 is 128 + 9, the end by SIGKILL. The search text starts at the tab, so the new pid does not
  // matter.
  EXPECT_NE(launchctl({"list"}).standardOutput.find("\t137\tt.alive\n"), std::string::npos);

  LaunchPlist::Options options;
  options.runAtLoad = true;
  const auto missing =
      writePlist("missing.plist", LaunchPlist("t.missing", {"/nonexistent/program"}, options));
  // Loading succeeds although the program does not exist; the failed start is recorded as status
  // 127. An explicit kickstart, below, reports the failure to its caller.
  ASSERT_EQ(launchctl({"bootstrap", domain(), missing}).exitStatus, 0);
  EXPECT_NE(launchctl({"list"}).standardOutput.find("-\t127\tt.missing\n"), std::string::npos);
  EXPECT_EQ(launchctl({"kickstart", domain() + "/t.missing"}).exitStatus, launchd::exitFailure);
}

}  // namespace
