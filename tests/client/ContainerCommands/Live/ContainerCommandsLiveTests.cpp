// The container commands as a user runs them, against the real platform:
// containers made from a busybox image of a registry on 127.0.0.1, with no
// network of their own. After every test no container, platform process or
// folder of it is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BusyboxImage.h"
#include "LivePlatform.h"
#include "RegistryFixture.h"
#include "SandboxFixture.h"
#include "TestSupport.h"
#include "TmuxSession.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::contains;

// Shared ground for the tests: the base brings up the platform, SetUp pulls the image, and
// TearDown checks that the test removed its own containers. A test must therefore delete what it
// makes, or let --rm or prune do so.
class LiveContainers : public testsupport::LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    // The image is pulled only once the base reports the platform as started; TearDown looks at
    // the same flag before it runs any command.
    if (started_) pullImage();
  }

  void TearDown() override {
    if (started_) {
      // Nothing the test made may outlive it.
      const auto left = container({"ls", "-a", "-q"});
      // The listing is checked before the cleanup, so a forgotten container fails its test, yet is
      // still deleted. An EXPECT rather than an ASSERT lets the deletion and the base's TearDown
      // run after a failure.
      EXPECT_EQ(left.standardOutput, "") << describe(left);
      container({"delete", "--all", "--force"});
      // Looked at only after the forced deletion, since a container still present would have its
      // processes and folders.
      EXPECT_EQ(sandboxes_->leftoversAfterWaiting(), std::vector<std::string>{});
    }
    LivePlatform::TearDown();
  }

  // `container run` with the options every test container takes.
  CommandResult run(const std::vector<std::string>& options, const std::vector<std::string>& process) {
    // Order matters: options stand before the image, and what follows it is the process to run.
    // With {"--rm"} and {"echo", "hi"} the line ends in "--rm", the image, "echo hi".
    std::vector<std::string> line{"run",      "--network", "none",
                                  "--scheme", "http",      "--progress",
                                  "none",     "--kernel",  sandboxes_->kernel().string()};
    line.insert(line.end(), options.begin(), options.end());
    line.push_back(image());
    line.insert(line.end(), process.begin(), process.end());
    return container(line);
  }

  // Whether `check` came true within a minute.
  static bool eventually(const std::function<bool()>& check) {
    // 600 tries with 100 ms between them make 60 seconds, plus the time the checks themselves
    // take. The check comes before the sleep, so a condition that already holds costs no wait.
    for (int i = 0; i < 600; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  testsupport::TemporaryDirectory scratch_;
};

TEST_F(LiveContainers, RunPrintsTheOutputAndRemovesItself) {
  const auto ran = run({"--rm"}, {"echo", "hi"});
  EXPECT_EQ(ran.exitStatus, 0) << describe(ran);
  EXPECT_EQ(ran.standardOutput, "hi\n");
  // The exit status of the process becomes that of the command, and its two streams stay apart.
  // Standard error is only searched, so other text there does no harm.
  const auto seven = run({"--rm"}, {"sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(seven.exitStatus, 7) << describe(seven);
  EXPECT_EQ(seven.standardOutput, "out\n");
  EXPECT_TRUE(contains(seven.standardError, "err\n")) << describe(seven);
  // Polled, so the removal may finish a little after the command has returned.
  EXPECT_TRUE(eventually([&] { return container({"ls", "-a", "-q"}).standardOutput.empty(); }));
}

TEST_F(LiveContainers, ADetachedContainerIsListedInspectedMeasuredAndStopped) {
  // The three lines give the log a known content. With exec, sleep takes the shell's place as the
  // container's process and keeps it running.
  const auto started =
      run({"-d", "--name", "web"}, {"sh", "-c", "echo one; echo two; echo three; exec sleep 1000"});
  ASSERT_EQ(started.exitStatus, 0) << describe(started);
  EXPECT_EQ(started.standardOutput, "web\n");

  const auto table = container({"ls"});
  const auto rows = testsupport::linesOf(table.standardOutput);
  // One heading and one container; both are indexed below.
  ASSERT_EQ(rows.size(), 2u) << describe(table);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(rows[0].rfind("ID ", 0), 0u);
  EXPECT_EQ(rows[1].rfind("web ", 0), 0u);
  EXPECT_TRUE(contains(rows[1], "running")) << rows[1];
  EXPECT_EQ(container({"ls", "-a", "-q"}).standardOutput, "web\n");
  // Each structured format as an outside reader takes it.
  const auto readBack = [&](const std::string& format, const std::string& loader) {
    // Python's own parsers read each format and print it again as JSON, so the checks below need
    // just one parser here. The Python used must have the yaml and tomllib modules.
    const auto listed = container({"ls", "--format", format});
    EXPECT_EQ(listed.exitStatus, 0) << describe(listed);
    testsupport::writeFile(scratch_ / ("list." + format), listed.standardOutput);
    return testsupport::runCommand({"python3", "-c",
                                    "import sys, json\n" + loader + "\nprint(json.dumps(data))",
                                    (scratch_ / ("list." + format)).string()});
  };
  const auto fromJSON = readBack("json", "data = json.load(open(sys.argv[1]))");
  EXPECT_EQ(json::parse(fromJSON.standardOutput).at(0).at("configuration").at("id"), "web")
      << describe(fromJSON);
  // In the YAML list the id stands directly in the entry, where the JSON list has it under
  // "configuration".
  const auto fromYAML = readBack("yaml", "import yaml\ndata = yaml.safe_load(open(sys.argv[1]))");
  EXPECT_EQ(json::parse(fromYAML.standardOutput).at(0).at("id"), "web") << describe(fromYAML);
  // A TOML document is a table at its top level and cannot be a bare array, so the list sits under
  // the key "items".
  const auto fromTOML =
      readBack("toml", "import tomllib\ndata = tomllib.load(open(sys.argv[1], 'rb'))['items']");
  EXPECT_EQ(json::parse(fromTOML.standardOutput).at(0).at("id"), "web") << describe(fromTOML);

  const auto inspected = container({"inspect", "web"});
  ASSERT_EQ(inspected.exitStatus, 0) << describe(inspected);
  // The answer is an array even for a single name.
  const auto record = json::parse(inspected.standardOutput).at(0);
  EXPECT_EQ(record.at("status").at("state"), "running");
  EXPECT_EQ(record.at("configuration").at("image").at("reference"), image());

  // A detached run can return before the shell has written its lines, so the log is polled until
  // all three are there. Only then is the count of last lines below meaningful.
  EXPECT_TRUE(eventually([&] {
    return container({"logs", "web"}).standardOutput == "one\ntwo\nthree\n";
  })) << describe(container({"logs", "web"}));
  EXPECT_EQ(container({"logs", "-n", "2", "web"}).standardOutput, "two\nthree\n");

  // With --no-stream the command prints one measurement and ends; otherwise this call would wait
  // on a running display.
  const auto stats = container({"stats", "--no-stream", "web"});
  EXPECT_EQ(stats.exitStatus, 0) << describe(stats);
  const auto statRows = testsupport::linesOf(stats.standardOutput);
  ASSERT_EQ(statRows.size(), 2u) << describe(stats);
  EXPECT_EQ(statRows[1].rfind("web ", 0), 0u) << statRows[1];

  const auto seven = container({"exec", "web", "sh", "-c", "exit 7"});
  EXPECT_EQ(seven.exitStatus, 7) << describe(seven);
  const auto echoed = container({"exec", "web", "echo", "from", "exec"});
  EXPECT_EQ(echoed.standardOutput, "from exec\n") << describe(echoed);

  // Without --force a running container is refused, and the listing after it shows that the
  // refusal left it running.
  const auto refused = container({"delete", "web"});
  EXPECT_EQ(refused.exitStatus, 1) << describe(refused);
  EXPECT_TRUE(contains(refused.standardError, "failed to delete container")) << describe(refused);
  EXPECT_EQ(container({"ls", "-q"}).standardOutput, "web\n");

  const auto stopped = container({"stop", "web"});
  EXPECT_EQ(stopped.exitStatus, 0) << describe(stopped);
  EXPECT_EQ(stopped.standardOutput, "web\n");
  // Without -a only running containers are listed: the stopped one is gone here but still appears
  // in the next listing.
  EXPECT_EQ(container({"ls", "-q"}).standardOutput, "");
  const auto all = container({"ls", "-a"});
  EXPECT_TRUE(contains(all.standardOutput, "stopped")) << describe(all);
  const auto notRunning = container({"exec", "web", "true"});
  EXPECT_EQ(notRunning.standardError, "Error: invalidState: \"container web is not running\"\n");

  // Prune removes the stopped container, which also leaves nothing for TearDown to find.
  const auto pruned = container({"prune"});
  EXPECT_EQ(pruned.exitStatus, 0) << describe(pruned);
  EXPECT_EQ(pruned.standardOutput, "web\n");
  EXPECT_TRUE(contains(pruned.standardError, "Reclaimed ")) << describe(pruned);
}

TEST_F(LiveContainers, KillSignalsAndDeleteForceRemovesARunningContainer) {
  // A shell runs its trap only once the foreground command has ended. The short sleeps keep that
  // delay to about 0.1 seconds, where a single long sleep would hold the signal back.
  ASSERT_EQ(run({"-d", "--name", "trap"},
                {"sh", "-c", "trap 'echo got TERM; exit 0' TERM; while true; do sleep 0.1; done"})
                .exitStatus,
            0);
  // A second container that gets no signal: it must still be listed when the first has ended.
  ASSERT_EQ(run({"-d", "--name", "busy"}, {"sleep", "1000"}).exitStatus, 0);
  const auto killed = container({"kill", "-s", "TERM", "trap"});
  EXPECT_EQ(killed.exitStatus, 0) << describe(killed);
  EXPECT_EQ(killed.standardOutput, "trap\n");
  EXPECT_TRUE(eventually([&] {
    return container({"ls", "-q"}).standardOutput == "busy\n";
  })) << describe(container({"ls", "-a"}));
  // The line in the log shows that TERM itself arrived and was handled, not just that the
  // container ended.
  EXPECT_TRUE(eventually([&] { return contains(container({"logs", "trap"}).standardOutput, "got TERM"); }));

  const auto forced = container({"delete", "--force", "busy"});
  EXPECT_EQ(forced.exitStatus, 0) << describe(forced);
  EXPECT_EQ(forced.standardOutput, "busy\n");
  // This one has already ended, so it can be deleted without --force.
  EXPECT_EQ(container({"delete", "trap"}).standardOutput, "trap\n");
}

TEST_F(LiveContainers, LogsFollowShowsWhatIsAppended) {
  ASSERT_EQ(run({"-d", "--name", "ticker"},
                {"sh", "-c", "i=0; while true; do echo tick$i; i=$((i+1)); sleep 1; done"})
                .exitStatus,
            0);
  // Waiting for tick1 puts at least two lines in the log, so starting from the last one differs
  // from showing everything.
  ASSERT_TRUE(eventually([&] { return contains(container({"logs", "ticker"}).standardOutput, "tick1\n"); }));
  // Followed in a terminal until a line comes that was not there at the start.
  const testsupport::TmuxSession screen(100, 30,
                                        shellLine({"logs", "-f", "-n", "1", "ticker"}) + "; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return contains(s.screenText(), "tick");
  })) << screen.screenText();
  // The first line shown is kept for comparison: following must add lines below it and leave it in
  // place.
  const auto first = testsupport::linesOf(screen.screenText()).at(0);
  ASSERT_TRUE(screen.waitFor([&](const testsupport::TmuxSession& s) {
    const auto lines = testsupport::linesOf(s.screenText());
    // Three lines mean the first and two appended ones, for example tick3, then tick4 and tick5.
    return lines.size() >= 3 && lines[0] == first;
  })) << screen.screenText();
  // Ctrl-C interrupts the following while the container is still writing; the container is deleted
  // separately.
  screen.tmux({"send-keys", "-t", screen.name(), "C-c"});
  EXPECT_EQ(container({"delete", "--force", "ticker"}).standardOutput, "ticker\n");
}

TEST_F(LiveContainers, CopyMovesFilesAndDirectoriesBothWays) {
  ASSERT_EQ(run({"-d", "--name", "box"}, {"sleep", "1000"}).exitStatus, 0);
  testsupport::writeFile(scratch_ / "notes.txt", "some notes\n");
  fs::create_directories(scratch_ / "tree" / "inner");
  testsupport::writeFile(scratch_ / "tree" / "inner" / "leaf", "leaf\n");
  // The link stands beside the directory it points to, so copies through it can be checked by the
  // directory's own path.
  fs::create_symlink(scratch_ / "tree", scratch_ / "link");

  // The slash at the end names a directory, so the file keeps its name there and the printed path
  // includes it.
  const auto in = container({"cp", (scratch_ / "notes.txt").string(), "box:/tmp/"});
  EXPECT_EQ(in.standardOutput, "box:/tmp/notes.txt\n") << describe(in);
  EXPECT_EQ(container({"exec", "box", "cat", "/tmp/notes.txt"}).standardOutput, "some notes\n");
  // Neither /new nor /new/parent is made beforehand: the copy has to create both.
  const auto deep = container({"cp", (scratch_ / "notes.txt").string(), "box:/new/parent/copy.txt"});
  EXPECT_EQ(deep.exitStatus, 0) << describe(deep);
  EXPECT_EQ(container({"exec", "box", "cat", "/new/parent/copy.txt"}).standardOutput, "some notes\n");
  // The slash after the link asks for the directory behind it. Its contents land directly in
  // /srv/tree, without a level named "link".
  const auto tree = container({"cp", (scratch_ / "link").string() + "/", "box:/srv/tree"});
  EXPECT_EQ(tree.exitStatus, 0) << describe(tree);
  EXPECT_EQ(container({"exec", "box", "cat", "/srv/tree/inner/leaf"}).standardOutput, "leaf\n");

  const auto out = container({"cp", "box:/tmp/notes.txt", (scratch_ / "back").string() + "/"});
  EXPECT_EQ(out.exitStatus, 1) << describe(out);  // a file where a directory was asked for
  EXPECT_FALSE(fs::exists(scratch_ / "back"));
  // Once the directory exists, the same file goes into it under its own name, and the printed path
  // is the final one.
  fs::create_directories(scratch_ / "back");
  const auto intoDirectory = container({"cp", "box:/tmp/notes.txt", (scratch_ / "back").string()});
  EXPECT_EQ(intoDirectory.standardOutput, (scratch_ / "back" / "notes.txt").string() + "\n")
      << describe(intoDirectory);
  EXPECT_EQ(testsupport::readFile(scratch_ / "back" / "notes.txt"), "some notes\n");
  // For a directory the missing parents on the host are created, and the last part of the path
  // becomes the copy's name.
  const auto treeOut =
      container({"cp", "box:/srv/tree", (scratch_ / "missing" / "parent" / "tree").string()});
  EXPECT_EQ(treeOut.exitStatus, 0) << describe(treeOut);
  EXPECT_EQ(testsupport::readFile(scratch_ / "missing" / "parent" / "tree" / "inner" / "leaf"), "leaf\n");
  // Through a link to a directory on the host.
  const auto throughLink = container({"cp", "box:/tmp/notes.txt", (scratch_ / "link").string()});
  EXPECT_EQ(throughLink.exitStatus, 0) << describe(throughLink);
  // Read by the directory's real path: the copy followed the link and did not replace it.
  EXPECT_EQ(testsupport::readFile(scratch_ / "tree" / "notes.txt"), "some notes\n");

  EXPECT_EQ(container({"delete", "--force", "box"}).standardOutput, "box\n");
}

TEST_F(LiveContainers, ExportWritesTheFilesystemAsATarArchive) {
  ASSERT_EQ(
      run({"-d", "--name", "source"}, {"sh", "-c", "echo marker > /marker; exec sleep 1000"}).exitStatus, 0);
  // The exec must see the file before the export starts, or the archive could be taken before the
  // shell has written it.
  ASSERT_TRUE(eventually([&] {
    return container({"exec", "source", "cat", "/marker"}).standardOutput == "marker\n";
  }));
  // The status of a pipeline is that of its last command, so the 0 checked below is tar's: the
  // stream was a readable archive.
  const auto listed = testsupport::runCommand({"sh", "-c", shellLine({"export", "source"}) + " | tar -tf -"});
  EXPECT_EQ(listed.exitStatus, 0) << describe(listed);
  EXPECT_TRUE(contains(listed.standardOutput, "bin/busybox")) << listed.standardOutput.substr(0, 2000);
  EXPECT_TRUE(contains(listed.standardOutput, "marker")) << listed.standardOutput.substr(0, 2000);

  // The output file already exists with other content, which the export has to replace.
  testsupport::writeFile(scratch_ / "old.tar", "old");
  const auto toFile = container({"export", "-o", (scratch_ / "old.tar").string(), "source"});
  EXPECT_EQ(toFile.exitStatus, 0) << describe(toFile);
  EXPECT_EQ(toFile.standardOutput, "");
  const auto fromFile = testsupport::runCommand({"tar", "-tf", (scratch_ / "old.tar").string()});
  EXPECT_TRUE(contains(fromFile.standardOutput, "marker")) << describe(fromFile);
  // The archive is the sole entry, so no temporary file is left beside it.
  EXPECT_EQ(testsupport::namesIn(scratch_.path()), (std::vector<std::string>{"old.tar"}));
  EXPECT_EQ(container({"delete", "--force", "source"}).standardOutput, "source\n");
}

TEST_F(LiveContainers, CreateWritesTheIdFileAndStartAttaches) {
  const fs::path idFile = scratch_ / "id";
  // Written out in full because the helper above starts its line with "run". The container is only
  // made here; its command runs at the start below.
  const auto created =
      container({"create", "--network", "none", "--scheme", "http", "--kernel", sandboxes_->kernel().string(),
                 "--cidfile", idFile.string(), image(), "sh", "-c", "echo started; exit 3"});
  ASSERT_EQ(created.exitStatus, 0) << describe(created);
  const std::string id = testsupport::readFile(idFile);
  // The file holds the bare id, while the command prints it with a newline.
  EXPECT_EQ(created.standardOutput, id + "\n");
  EXPECT_EQ(id.size(), 36u);
  // A container that was made but never started is listed as stopped.
  EXPECT_TRUE(contains(container({"ls", "-a"}).standardOutput, "stopped"));
  // Attached, start prints the process's output and ends with its status, 3.
  const auto attached = container({"start", "-a", id});
  EXPECT_EQ(attached.exitStatus, 3) << describe(attached);
  EXPECT_EQ(attached.standardOutput, "started\n");
  EXPECT_EQ(container({"delete", id}).standardOutput, id + "\n");
}

// A failure after the container was made deletes it again; a taken id is
// refused before anything is made.
TEST_F(LiveContainers, AFailureAfterCreationDeletesTheContainer) {
  // The folder "missing" is never made, so the id file cannot be written.
  const std::string idFile = (scratch_ / "missing" / "id").string();
  const auto noIdFile = run({"--name", "unwritten", "--cidfile", idFile}, {"true"});
  EXPECT_EQ(noIdFile.exitStatus, 1) << describe(noIdFile);
  EXPECT_TRUE(contains(noIdFile.standardError, "failed to create cidfile at " + idFile + ": 2"))
      << describe(noIdFile);
  // Not polled: the container must be gone by the time the failed command returns.
  EXPECT_EQ(container({"ls", "-a", "-q"}).standardOutput, "");
  const auto taken = run({"-d", "--name", "twice"}, {"sleep", "1000"});
  ASSERT_EQ(taken.exitStatus, 0) << describe(taken);
  const auto again = run({"-d", "--name", "twice"}, {"sleep", "1000"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_TRUE(contains(again.standardError, "container with id twice already exists")) << describe(again);
  // The first container has outlived the refused second one, and its name is printed as it is
  // deleted.
  EXPECT_EQ(container({"delete", "-f", "twice"}).standardOutput, "twice\n");
}

TEST_F(LiveContainers, AFailedStartDeletesTheContainer) {
  // The container can be made, but its program does not exist, so the failure comes at the start.
  // The error must name the program, and the listing must be empty at once.
  const auto failed = run({"--name", "broken"}, {"/no/such/program"});
  EXPECT_EQ(failed.exitStatus, 1) << describe(failed);
  EXPECT_TRUE(contains(failed.standardError, "no/such/program")) << describe(failed);
  EXPECT_EQ(container({"ls", "-a", "-q"}).standardOutput, "") << describe(failed);
}

// run -it and exec -it: a real terminal inside, raw while attached, the size
// followed, Ctrl-D ends it, and the pane's settings are as before.
class LiveTerminals : public LiveContainers {
 protected:
  // Runs the line in a tmux pane between two readings of the terminal's settings, typing into it
  // as a user would. The line must open a shell. A failed ASSERT leaves only this function, so the
  // caller goes on to its own cleanup.
  void attachIn(const std::string& line) {
    const std::string same = "[ \"$(stty -g)\" = \"$before\" ] && echo same";
    const testsupport::TmuxSession screen(
        100, 30, "before=$(stty -g); " + line + "; echo exit=$?; " + same + "=yes; sleep 60");
    ASSERT_TRUE(screen.started()) << screen.error();
    // The pane echoes what is typed, so the text holds an unsolved sum. "typed-42" can appear only
    // once the shell inside has worked out 40+2.
    screen.tmux({"send-keys", "-t", screen.name(), "-l", "echo typed-$((40+2))"});
    screen.tmux({"send-keys", "-t", screen.name(), "Enter"});
    ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
      return contains(s.screenText(), "typed-42");
    })) << screen.screenText();
    // The window becomes 90 columns by 25 rows; stty prints the rows first, hence "25 90" below.
    screen.tmux({"resize-window", "-t", screen.name(), "-x", "90", "-y", "25"});
    ASSERT_TRUE(screen.waitFor([&](const testsupport::TmuxSession& s) {
      // Asked again at each try, because the new size may reach the inner terminal only after an
      // earlier question. The pause gives the answer time to show.
      s.tmux({"send-keys", "-t", s.name(), "-l", "stty size\n"});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return contains(s.screenText(), "25 90");
    })) << screen.screenText();
    // Ctrl-D ends the inner shell, and the pane's shell then goes on to the commands behind it.
    screen.tmux({"send-keys", "-t", screen.name(), "C-d"});
    ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
      return contains(s.screenText(), "same=yes");
    })) << screen.screenText();
    // The exit status is printed before the comparison of the settings, so it is already on the
    // screen here and needs no wait.
    EXPECT_TRUE(contains(screen.screenText(), "exit=0")) << screen.screenText();
  }
};

TEST_F(LiveTerminals, ExecWithATerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  // The container's own process is the sleep, and the shell is a second one. Ctrl-D therefore ends
  // just the shell, and the container has to be deleted by force.
  ASSERT_EQ(run({"-d", "--name", "host"}, {"sleep", "1000"}).exitStatus, 0);
  attachIn(shellLine({"exec", "-it", "host", "sh"}));
  EXPECT_EQ(container({"delete", "--force", "host"}).standardOutput, "host\n");
}

// The init process itself on a terminal: the API server must not hand it a
// standard error of its own.
TEST_F(LiveTerminals, RunWithATerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  // Here the shell is the container's own process, so Ctrl-D ends the container and --rm removes
  // it. The line is spelled out because the pane needs it as shell text, not as a finished run.
  attachIn(shellLine({"run", "-it", "--rm", "--network", "none", "--scheme", "http", "--progress", "none",
                      "--kernel", sandboxes_->kernel().string(), image(), "sh"}));
  EXPECT_TRUE(eventually([&] { return container({"ls", "-a", "-q"}).standardOutput.empty(); }));
}

}  // namespace
