// The container commands against a scripted API server: the requests they
// send, their exact outputs, and the refusals that send nothing. (The same
// commands against the real platform: ContainerCommandsLiveTests.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../../host/xpc/XPCTestSupport.h"
#include "CommandText.h"
#include "FakeAPIServer.h"
#include "TestSupport.h"
#include "TmuxSession.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::CommandResult;
using testsupport::FakeReply;

// The pattern the commands are expected to send for the plugin label. The lookahead refuses the
// value "machine" and nothing longer: "machine-x" would still pass. It keeps container machines
// out of listing and pruning.
constexpr const char* machineFilter = "^(?!machine$)";

// A listed container made from the stored snapshot fixture.
json snapshot(const std::string& id, const std::string& status) {
  // Parsed anew on each call, so a test may change its copy freely. What is not set below keeps
  // the fixture's value, and tests rely on that: the image, 4 CPUs and amd64 in the list, "/srv"
  // and "www-data" in exec.
  auto value = json::parse(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  value["configuration"]["id"] = id;
  value["status"] = status;
  // No network and no start date unless a test adds them, so that a plain snapshot shows empty IP
  // and STARTED columns.
  value["networks"] = json::array();
  value.erase("startedDate");
  return value;
}

// An empty vector gives "[]", the answer of a service that has no containers.
std::string listOf(const std::vector<json>& snapshots) {
  return json(snapshots).dump();
}

FakeReply containers(const std::vector<json>& snapshots) {
  return FakeReply().data("containers", listOf(snapshots));
}

// A `container` process left running while the test acts on it: its
// standard input a pipe the test holds open, its output in files.
class RunningCommand {
 public:
  // Starts the process at once and returns while it runs. The folder must exist and outlive this
  // object, since output() and error() read the files in it by path.
  RunningCommand(const std::vector<std::string>& arguments, const fs::path& folder)
      : output_(folder / "stdout"), error_(folder / "stderr") {
    int input[2];
    // Close-on-exec keeps the child from inheriting the pipe's writing end. With a copy of that
    // end in its own hands it would never see the end of its input.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Nothing is ever written here. Holding the end open is the point: a process that reads its
    // input waits instead of finding the end.
    input_ = input[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as descriptor 0 does not carry the close-on-exec flag, so this one stays open
    // in the new program.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, error_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{CONTAINER_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These point into the strings of argv, so argv must not change from here until the process
    // has been started.
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    // The argument list has to end with a null pointer.
    pointers.push_back(nullptr);
    // The error comes back as the return value, not in errno. The test's own environment is passed
    // on, with what the fixture has set in it by then.
    const int spawned = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    // Released before the result is looked at, so that a failed start frees them too.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) throw std::runtime_error("cannot start the container program");
  }
  // Ends a process that wait() has not collected, so a test that stops at a failed ASSERT leaves
  // none running. The check on pid_ matters: kill with 0 would hit the test's own process group.
  // The wait after the kill leaves no zombie.
  ~RunningCommand() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
  }
  // Two copies would kill the same process and close the same descriptor twice.
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  std::string output() const { return testsupport::readFile(output_); }
  std::string error() const { return testsupport::readFile(error_); }
  // Whether the output came to hold the text within 30 seconds.
  bool waitForOutput(const std::string& text) const {
    // 600 rounds of 50 milliseconds make the 30 seconds.
    for (int i = 0; i < 600; ++i) {
      // Reads the file from its start in each round, so text that was there before the call counts
      // as well.
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Meant for the time before wait() has succeeded: after that pid_ is 0, which kill takes for the
  // caller's process group.
  void signal(int number) const { ::kill(pid_, number); }
  // The exit status, or 128 + the signal that ended it; -1 after 30 seconds.
  int wait() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      // With WNOHANG the call returns 0 while the process still runs, so the loop can give up
      // after its 30 seconds.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is collected and its number may be given to another; 0 tells the destructor
        // to leave it alone.
        pid_ = 0;
        // A process that dies of SIGINT gives 128 + 2 = 130, one that handles it and exits cleanly
        // gives 0. The tests on interrupts rest on this difference.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pid_ is kept here, so the destructor still ends the process.
    return -1;
  }

 private:
  fs::path output_;
  fs::path error_;
  // Above 0 just as long as there is a process to end and collect.
  pid_t pid_ = 0;
  int input_ = -1;
};

// The tests queue the server's answers first, start it, run the program and then read what was
// asked. Answers are queued per route in the order the runs will need them, so inserting or moving
// a run means changing the queue too. A new fixture object per test keeps answers and requests
// apart.
class ScriptedContainers : public ::testing::Test {
 protected:
  CommandResult container(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
    return testsupport::runCommand(arguments);
  }

  // Declared before the server, hence made before it and removed after it. The test with tmux
  // hands this path to the program as XDG_RUNTIME_DIR.
  xpctest::RuntimeDirectory runtime_;
  testsupport::FakeAPIServer server_;
  testsupport::TemporaryDirectory scratch_;
};

// Each of these lines can be judged from its words and the local files, so the program must refuse
// without a request to the service.
TEST_F(ScriptedContainers, RefusalsOfTheCommandLineSendNothing) {
  // Started with no answer queued. It has to be there: without it an empty list of requests would
  // prove nothing.
  server_.start();
  const fs::path file = scratch_ / "notes.txt";
  testsupport::writeFile(file, "old");
  fs::create_directories(scratch_ / "dir");
  const std::string missing = (scratch_ / "missing").string();
  struct Case {
    std::vector<std::string> line;
    // 1 for what the command itself refuses, 64 for the last entry, which is refused as a usage
    // error.
    int status;
    std::string error;
  };
  const std::string between = "Error: invalidArgument: \"copying between containers is not supported\"\n";
  // For copy, a container's side is an id, a colon and an absolute path. "c1:etc/hosts" lacks the
  // slash, ":/etc" the id, "c1:/a:b" has a second colon. A slash at the end claims a directory, so
  // a file with one is refused on either side. "/" has no name that the copy could take.
  const Case cases[] = {
      {{"stop"}, 1, "Error: invalidArgument: \"no containers specified and --all not supplied\"\n"},
      {{"stop", "--all", "web"},
       1,
       "Error: invalidArgument: \"explicitly supplied container IDs conflict with the --all flag\"\n"},
      {{"kill"}, 1, "Error: invalidArgument: \"no containers specified and --all not supplied\"\n"},
      {{"kill", "-a", "web"},
       1,
       "Error: invalidArgument: \"explicitly supplied container IDs conflict with the --all flag\"\n"},
      {{"delete"}, 1, "Error: invalidArgument: \"no containers specified and --all not supplied\"\n"},
      {{"rm", "-a", "web"},
       1,
       "Error: invalidArgument: \"explicitly supplied container ID(s) conflict with the --all flag\"\n"},
      {{"copy", "a", "b"},
       1,
       "Error: invalidArgument: \"one of source or destination must be a container reference "
       "(container_id:path)\"\n"},
      {{"copy", "c1:/x", "c2:/y"}, 1, between},
      // A local path whose only ":" is followed by "/" reads as a container's.
      {{"cp", "./a:/b", "c1:/tmp"}, 1, between},
      {{"copy", "c1:etc/hosts", "."}, 1, "Error: invalidArgument: \"invalid path given: c1:etc/hosts\"\n"},
      {{"copy", "c1:", "."}, 1, "Error: invalidArgument: \"invalid path given: c1:\"\n"},
      {{"copy", ":/etc", "."}, 1, "Error: invalidArgument: \"invalid path given: :/etc\"\n"},
      {{"copy", "c1:/a:b", "."}, 1, "Error: invalidArgument: \"invalid path given: c1:/a:b\"\n"},
      {{"copy", "/", "c1:/tmp"}, 1, "Error: invalidArgument: \"source path has no last component: /\"\n"},
      {{"copy", missing, "c1:/tmp"}, 1, "Error: notFound: \"source path does not exist: " + missing + "\"\n"},
      {{"copy", file.string() + "/", "c1:/tmp"},
       1,
       "Error: invalidArgument: \"source path is not a directory: " + file.string() + "/\"\n"},
      {{"copy", "c1:/", (scratch_ / "dir").string()},
       1,
       "Error: invalidArgument: \"source path has no last component: /\"\n"},
      {{"copy", "c1:/etc/hosts", file.string() + "/"},
       1,
       "Error: invalidArgument: \"destination is not a directory: " + file.string() + "/\"\n"},
      {{"logs", "-n", "-1", "web"}, 64, "the number of lines (-n) cannot be negative"},
  };
  for (const auto& [line, status, error] : cases) {
    const auto result = container(line);
    EXPECT_EQ(result.exitStatus, status) << ::testing::PrintToString(line) << describe(result);
    // A search and not a comparison, since the entry for logs holds just a part of what is
    // printed.
    EXPECT_NE(result.standardError.find(error), std::string::npos)
        << ::testing::PrintToString(line) << describe(result);
    EXPECT_EQ(result.standardOutput, "") << ::testing::PrintToString(line);
  }
  // Looked at after the loop, so it speaks for the whole table.
  EXPECT_TRUE(server_.requests().empty());
  // The file was named as a source and as a destination; neither refusal may have touched it.
  EXPECT_EQ(testsupport::readFile(file), "old");
}

// Eight runs against eight queued lists. The service's answer is printed as it comes: "db" is
// stopped but shown even without --all, because choosing is left to the filters that are sent.
TEST_F(ScriptedContainers, ListShowsRunningContainersInEveryFormat) {
  auto web = snapshot("web", "running");
  // 536870912 / 1048576 = 512, hence "512 MB": the label says MB, the divisor is 1024 twice.
  web["configuration"]["resources"]["memoryInBytes"] = 536870912;
  web["configuration"]["resources"]["cpus"] = 2;
  // Shown as arm64 in the table, so the name is translated on the way.
  web["configuration"]["platform"]["architecture"] = "aarch64";
  // Two networks give one cell: the addresses with their prefix lengths, in this order, joined by
  // a comma.
  web["networks"] = json::parse(
      R"([{"network":"default","hostname":"web","ipv4Address":"192.168.64.3/24","ipv4Gateway":"192.168.64.1"},
          {"network":"backend","hostname":"web","ipv4Address":"10.0.0.7/16","ipv4Gateway":"10.0.0.1"}])");
  // The number counts seconds from the start of 2001 in UTC. The .75 is dropped in the table and
  // in the JSON.
  web["startedDate"] = 724953612.75;  // 2023-12-22T16:00:12.75Z
  auto db = snapshot("db", "stopped");
  // One byte over 1024 × 1048576; the column must still say "1024 MB" without a fraction.
  db["configuration"]["resources"]["memoryInBytes"] = 1073741825;
  // The first five runs below get both containers, the three after them get none.
  for (int i = 0; i < 5; ++i) server_.answer("containerList", containers({web, db}));
  for (int i = 0; i < 3; ++i) server_.answer("containerList", containers({}));
  server_.start();

  const auto table = container({"list"});
  EXPECT_EQ(table.exitStatus, 0) << describe(table);
  // A column is as wide as its longest cell plus two spaces: "web" makes the first one 5 wide. The
  // row of db has no start date but keeps the padding of the column before it.
  EXPECT_EQ(table.standardOutput,
            "ID   IMAGE                          OS     ARCH   STATE    IP                           CPUS  "
            "MEMORY   "
            "STARTED\n"
            "web  docker.io/library/alpine:3.20  linux  arm64  running  192.168.64.3/24,10.0.0.7/16  2     "
            "512 MB   "
            "2023-12-22T16:00:12Z\n"
            "db   docker.io/library/alpine:3.20  linux  amd64  stopped                               4     "
            "1024 MB  "
            "\n");
  EXPECT_EQ(container({"ls", "-q"}).standardOutput, "web\ndb\n");
  // A format other than the table wins over --quiet: full records come out, not bare ids.
  const auto quietJSON = container({"ls", "--quiet", "--format", "json"});
  const auto records = json::parse(quietJSON.standardOutput);
  // Stops here if the count is wrong, as the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "web");
  EXPECT_EQ(records[0]["status"]["state"], "running");
  EXPECT_EQ(records[0]["status"]["startedDate"], "2023-12-22T16:00:12Z");
  EXPECT_EQ(records[1]["configuration"]["id"], "db");
  // The first newline is also the last character, so the whole array stands on one line.
  EXPECT_EQ(quietJSON.standardOutput.find('\n'), quietJSON.standardOutput.size() - 1) << "compact";
  const auto yaml = container({"ls", "-a", "--format", "yaml"});
  EXPECT_NE(yaml.standardOutput.find("id: web"), std::string::npos) << yaml.standardOutput;
  const auto toml = container({"ls", "--format", "toml"});
  EXPECT_NE(toml.standardOutput.find("[[items]]"), std::string::npos) << toml.standardOutput;
  // Nothing listed: the header alone, no line at all, an empty array.
  EXPECT_EQ(container({"ls"}).standardOutput, "ID  IMAGE  OS  ARCH  STATE  IP  CPUS  MEMORY  STARTED\n");
  EXPECT_EQ(container({"ls", "-q"}).standardOutput, "");
  EXPECT_EQ(container({"ls", "--format", "json"}).standardOutput, "[]\n");

  const auto lists = server_.requestsFor("containerList");
  ASSERT_EQ(lists.size(), 8u);
  const json labels = {{"com.veduv.container.plugin", machineFilter}};
  // Without --all the service is asked for running containers, and those of the machine plugin are
  // filtered out.
  EXPECT_EQ(json::parse(lists[0].text("listFilters")),
            json({{"ids", json::array()}, {"status", "running"}, {"labels", labels}}));
  // Index 3 is the run with -a. The status is left out altogether, while the filter on the label
  // stays.
  EXPECT_EQ(json::parse(lists[3].text("listFilters")), json({{"ids", json::array()}, {"labels", labels}}));
}

// Inspect asks for the full list and picks the named ones itself. It prints them together or, if
// one name is missing, prints none.
TEST_F(ScriptedContainers, InspectPrintsEveryNamedContainerOrNone) {
  const auto web = snapshot("web", "running");
  const auto db = snapshot("db", "stopped");
  for (int i = 0; i < 3; ++i) server_.answer("containerList", containers({web, db}));
  server_.start();

  // "web" is named twice and must come out once.
  const auto both = container({"inspect", "web", "db", "web"});
  EXPECT_EQ(both.exitStatus, 0) << describe(both);
  const auto records = json::parse(both.standardOutput);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "web");  // the service's order
  EXPECT_EQ(records[1]["status"]["state"], "stopped");
  // A line break with two spaces before a record shows the indented form, unlike the compact one
  // of list.
  EXPECT_NE(both.standardOutput.find("\n  {"), std::string::npos) << "pretty";

  const auto missing = container({"inspect", "web", "x", "a"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.standardOutput, "");
  // The missing names are sorted: given as x, a they are reported as a, x. "web" was found but is
  // not printed.
  EXPECT_EQ(missing.standardError, "Error: notFound: \"container not found: a, x\"\n");

  // The answer again holds both containers, so the single record shows that the choice is made in
  // the program.
  EXPECT_EQ(json::parse(container({"inspect", "db"}).standardOutput).size(), 1u);
  // Every container is asked for, machines and stopped ones included.
  EXPECT_EQ(json::parse(server_.requestsFor("containerList")[0].text("listFilters")),
            json({{"ids", json::array()}, {"labels", json::object()}}));
}

// One refusal among several containers must not keep the others from being handled. The successes
// are printed, the failure is reported afterwards and the status becomes 1.
TEST_F(ScriptedContainers, StopKillAndDeleteGoOnPastAFailureAndReportItAtTheEnd) {
  // The refusal is tied to the second request, not to a name. Which of a and b comes second is
  // left open, so the checks read the ids from the requests.
  server_.answer("containerStop", FakeReply());
  server_.answer("containerStop", FakeReply::error("notFound", "no such container"));
  // Here the first request is the one refused, so that the second shows whether the command goes
  // on.
  server_.answer("containerKill", FakeReply::error("invalidState", "not running"));
  server_.answer("containerKill", FakeReply());
  server_.answer("containerList", containers({snapshot("up", "running"), snapshot("down", "stopped")}));
  server_.answer("containerDelete", FakeReply());
  server_.answer("containerDelete", FakeReply());
  server_.start();

  const auto stop = container({"stop", "-t", "0", "-s", "TERM", "a", "b"});
  EXPECT_EQ(stop.exitStatus, 1);
  const auto stops = server_.requestsFor("containerStop");
  ASSERT_EQ(stops.size(), 2u);
  // The second request the service saw is the one it refused.
  const std::string refused = stops[1].text("id");
  EXPECT_EQ(stop.standardOutput, stops[0].text("id") + "\n");
  // The service's error is quoted as the cause inside the command's own.
  EXPECT_EQ(stop.standardError,
            "Error: internalError: \"failed to stop container\" (cause: \"notFound: \"no such "
            "container\"\")\n")
      << refused;
  // A timeout of 0 has to arrive as 0. It is a valid value and must not be taken for "not given",
  // which sends 5, as the test of start shows.
  EXPECT_EQ(json::parse(stops[0].text("stopOptions")), json({{"timeoutInSeconds", 0}, {"signal", "TERM"}}));

  const auto kill = container({"kill", "-s", "SIGUSR1", "a", "b"});
  EXPECT_EQ(kill.exitStatus, 1);
  // "a" failed and is missing here, "b" came after it and was still sent its signal.
  EXPECT_EQ(kill.standardOutput, "b\n");
  EXPECT_NE(kill.standardError.find("failed to kill container"), std::string::npos) << kill.standardError;
  const auto kills = server_.requestsFor("containerKill");
  ASSERT_EQ(kills.size(), 2u);
  EXPECT_EQ(kills[0].text("id"), "a");  // one after the other, in order
  EXPECT_EQ(kills[0].text("signal"), "SIGUSR1");

  // --all without --force leaves the running one alone, without a word.
  const auto all = container({"delete", "--all"});
  // Leaving the running container alone is no failure.
  EXPECT_EQ(all.exitStatus, 0) << describe(all);
  EXPECT_EQ(all.standardOutput, "down\n");
  // Named twice, deleted once.
  const auto twice = container({"rm", "web", "web"});
  EXPECT_EQ(twice.standardOutput, "web\n") << describe(twice);
  const auto deletes = server_.requestsFor("containerDelete");
  // One request for "down" and one for "web". None was made for "up", and the repeated name did
  // not cause a third.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].text("id"), "down");
  EXPECT_EQ(deletes[0].text("forceDelete"), "false");
  EXPECT_EQ(deletes[1].text("id"), "web");
}

// Three containers take three ways: s1 is measured and deleted, s2 cannot be measured, s3 is
// measured but not deleted. The last two are reported and passed over.
TEST_F(ScriptedContainers, PruneSkipsWhatFailsAndCountsWhatItFreed) {
  server_.answer("containerList", containers({snapshot("s1", "stopped"), snapshot("s2", "stopped"),
                                              snapshot("s3", "stopped")}));
  server_.answer("containerDiskUsage", FakeReply().uint64("containerSize", 3000));
  server_.answer("containerDiskUsage", FakeReply::error("internalError", "no size"));
  server_.answer("containerDiskUsage", FakeReply().uint64("containerSize", 9000));
  // Two answers for three containers, because s2 never gets as far as a delete.
  server_.answer("containerDelete", FakeReply());
  server_.answer("containerDelete", FakeReply::error("invalidState", "busy"));
  server_.answer("containerList", containers({}));
  server_.start();

  const auto result = container({"prune"});
  // Containers that were skipped do not change the status.
  EXPECT_EQ(result.exitStatus, 0) << describe(result);
  // Standard output names what was deleted; warnings and the total go to standard error, where
  // they do not mix with the ids.
  EXPECT_EQ(result.standardOutput, "s1\n");
  const auto errors = testsupport::linesOf(result.standardError);
  ASSERT_EQ(errors.size(), 3u) << result.standardError;
  EXPECT_NE(errors[0].find("failed to prune container"), std::string::npos);
  EXPECT_NE(errors[0].find("s2"), std::string::npos);
  EXPECT_NE(errors[1].find("s3"), std::string::npos);
  // Just the 3000 bytes of s1 count, in units of 1000. Had s3 been added before its delete was
  // refused, this would read 12 KB.
  EXPECT_EQ(errors[2], "Reclaimed 3 KB in disk space");
  // The size of a container that could not be measured is not asked to go.
  const auto deletes = server_.requestsFor("containerDelete");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].text("id"), "s1");
  EXPECT_EQ(deletes[1].text("id"), "s3");
  EXPECT_EQ(json::parse(server_.requestsFor("containerList")[0].text("listFilters")),
            json({{"ids", json::array()},
                  {"status", "stopped"},
                  {"labels", {{"com.veduv.container.plugin", machineFilter}}}}));

  const auto nothing = container({"prune"});
  EXPECT_EQ(nothing.standardOutput, "");
  // The amount zero is spelled as a word.
  EXPECT_EQ(nothing.standardError, "Reclaimed Zero KB in disk space\n");
}

// The service hands over two open files and the program does the reading. The whole log is printed
// byte for byte, while -n picks from the lines that are not empty.
TEST_F(ScriptedContainers, LogsPrintTheWholeLogOrItsLastLines) {
  const fs::path output = scratch_ / "stdio.log";
  const fs::path boot = scratch_ / "boot.log";
  const fs::path broken = scratch_ / "broken.log";
  const fs::path empty = scratch_ / "empty.log";
  // The empty line in the middle is what separates the two ways of reading.
  testsupport::writeFile(output, "a\n\nb\n");
  testsupport::writeFile(boot, "kernel\r\ninit\n");
  // The bytes ff and fe never occur in UTF-8, so this line cannot be decoded.
  testsupport::writeFile(broken, "ok\n\xff\xfe\n");
  // Bytes that are not text, far enough from the end not to be read for one line.
  testsupport::writeFile(scratch_ / "mixed.log", "\xff\n" + std::string(2000, 'y') + "\nlast\n");
  testsupport::writeFile(empty, "");
  // 3000 bytes whose last line is short: the backward read takes one block.
  testsupport::writeFile(scratch_ / "long.log", std::string(2990, 'x') + "\nlast one\n");
  struct Case {
    std::vector<std::string> options;
    fs::path file;
    std::string output;
  };
  // With -n 2 the output is "a" and "b": the empty line between them is neither counted nor
  // printed. Asking for 5 gives the two there are, and 0 gives nothing. The carriage return in the
  // boot log is kept.
  const Case cases[] = {
      {{}, output, "a\n\nb\n"},
      {{"-n", "2"}, output, "a\nb\n"},
      {{"-n", "0"}, output, ""},
      {{"-n", "5"}, output, "a\nb\n"},
      {{"--boot"}, boot, "kernel\r\ninit\n"},
      {{"--boot", "-n", "1"}, boot, "init\n"},
      {{"-n", "1"}, scratch_ / "long.log", "last one\n"},
      // With -n a text that does not decode is never a failure.
      {{"-n", "1"}, broken, ""},
      {{"-n", "1"}, scratch_ / "mixed.log", "last\n"},
      {{}, empty, ""},
      {{"-f"}, empty, ""},  // an empty log is not followed
  };
  for (const auto& c : cases) {
    // Looks at the first option alone, so a case for the boot log has to put --boot in front.
    const bool isBoot = c.options.size() > 0 && c.options[0] == "--boot";
    // Slot 0 is the container's output, slot 1 the boot log. The slot that should not be read gets
    // the empty file, so a mix-up shows as missing text.
    server_.answer("containerLogs",
                   FakeReply().openFiles("logs", isBoot ? std::vector<std::string>{empty, c.file}
                                                        : std::vector<std::string>{c.file, empty}));
  }
  // These two answers come after those of the table and serve the two runs after the loop.
  server_.answer("containerLogs", FakeReply().openFiles("logs", {broken, empty}));
  server_.answer("containerLogs", FakeReply::error("notFound", "no container ghost"));
  server_.start();

  for (const auto& c : cases) {
    std::vector<std::string> line{"logs"};
    line.insert(line.end(), c.options.begin(), c.options.end());
    line.push_back("web");
    const auto result = container(line);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(line) << describe(result);
    EXPECT_EQ(result.standardOutput, c.output) << ::testing::PrintToString(line);
  }
  // The file that went through quietly with -n 1 is an error when the whole log is asked for.
  const auto notText = container({"logs", "web"});
  EXPECT_EQ(notText.exitStatus, 1);
  EXPECT_EQ(notText.standardError, "Error: internalError: \"failed to convert container logs to utf8\"\n");
  const auto unknown = container({"logs", "ghost"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_NE(unknown.standardError.find("failed to get logs for container ghost"), std::string::npos)
      << unknown.standardError;
  EXPECT_EQ(server_.requestsFor("containerLogs")[0].text("id"), "web");
}

// The use of the CPU needs a difference, so the program asks twice for each running container
// before it prints.
TEST_F(ScriptedContainers, StatsTakesTwoSamplesAndFormatsThem) {
  auto web = snapshot("web", "running");
  auto idle = snapshot("idle", "stopped");
  // Adds the id to the counters. Given {}, the value starts as null and becomes an object with
  // this first key, so the answer holds an id and nothing else.
  const auto stats = [](const std::string& id, json counters) {
    counters["id"] = id;
    return FakeReply().data("statistics", counters.dump());
  };
  // "idle" is stopped, so no statistics are queued for it and the table must do without its row.
  server_.answer("containerList", containers({web, idle}));
  server_.answer("containerStats", stats("web", {{"memoryUsageBytes", 268435456},
                                                 {"memoryLimitBytes", 1073741824},
                                                 {"cpuUsageUsec", 5000000},
                                                 {"networkRxBytes", 0},
                                                 {"networkTxBytes", 1048575},
                                                 {"blockReadBytes", 1048576},
                                                 {"numProcesses", 3}}));
  // Just the CPU counter has moved, from 5000000 to 6000000 microseconds. That one second of work
  // is what the 50.00% comes from.
  server_.answer("containerStats", stats("web", {{"memoryUsageBytes", 268435456},
                                                 {"memoryLimitBytes", 1073741824},
                                                 {"cpuUsageUsec", 6000000},
                                                 {"networkRxBytes", 0},
                                                 {"networkTxBytes", 1048575},
                                                 {"blockReadBytes", 1048576},
                                                 {"numProcesses", 3}}));
  // A container whose counters are all absent, in both samples.
  server_.answer("containerList", containers({web}));
  server_.answer("containerStats", stats("web", {}));
  server_.answer("containerStats", stats("web", {}));
  // No container, so no statistics are asked for in that run.
  server_.answer("containerList", containers({}));
  server_.answer("containerList", containers({web}));
  server_.start();

  const auto table = container({"stats", "--no-stream", "web", "idle"});
  EXPECT_EQ(table.exitStatus, 0) << describe(table);
  // 1048575 bytes are one short of a MiB, so the unit stays KiB and the rounding gives 1024.00. A
  // counter of 0 is printed as 0.00 KiB, but the missing one for block writes as "--": absent is
  // not zero.
  EXPECT_EQ(table.standardOutput,
            "Container ID  Cpu %   Memory Usage           Net Rx/Tx               Block I/O      Pids\n"
            "web           50.00%  256.00 MiB / 1.00 GiB  0.00 KiB / 1024.00 KiB  1.00 MiB / --  3\n");
  // Run without --no-stream and still ends by itself: JSON is printed once. Absent counters stay
  // absent instead of turning into zeros.
  const auto absent = container({"stats", "--format", "json"});
  EXPECT_EQ(absent.exitStatus, 0) << describe(absent);
  EXPECT_EQ(json::parse(absent.standardOutput), json::parse(R"([{"id":"web"}])"));
  EXPECT_EQ(container({"stats", "--format", "json"}).standardOutput, "[]\n");
  // "web" exists, yet the one unknown name makes the command fail before anything is printed.
  const auto unknown = container({"stats", "--no-stream", "web", "ghost"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(unknown.standardError, "Error: notFound: \"no such container: ghost\"\n");
  EXPECT_EQ(unknown.standardOutput, "");

  const auto lists = server_.requestsFor("containerList");
  // Containers given by name are asked for by id, without a status, so a stopped one is found and
  // not reported as unknown.
  EXPECT_EQ(json::parse(lists[0].text("listFilters")),
            json({{"ids", {"web", "idle"}}, {"labels", json::object()}}));
  // Without names the running ones are asked for. The labels are empty: machines are not left out
  // here.
  EXPECT_EQ(json::parse(lists[1].text("listFilters")),
            json({{"ids", json::array()}, {"status", "running"}, {"labels", json::object()}}));
}

// The printed line must be the place where the copy really ended up, worked out from the slashes
// and from what exists, not the argument as typed.
TEST_F(ScriptedContainers, CopySendsAbsolutePathsAndPrintsWhereTheCopyWent) {
  const fs::path notes = scratch_ / "notes.txt";
  testsupport::writeFile(notes, "n");
  fs::create_directories(scratch_ / "dir");
  // Two copies into the container succeed and the third, run after the table, is refused.
  for (int i = 0; i < 2; ++i) server_.answer("containerCopyIn", FakeReply());
  server_.answer("containerCopyIn", FakeReply::error("internalError", "disk full"));
  for (int i = 0; i < 4; ++i) server_.answer("containerCopyOut", FakeReply());
  server_.start();
  const std::string dir = (scratch_ / "dir").string();
  // This path is never created, unlike dir.
  const std::string fresh = (scratch_ / "fresh").string();
  struct Case {
    std::vector<std::string> line;
    std::string printed;
  };
  // A slash at the end of "/tmp/" puts the copy inside under its own name; "/tmp/x" is taken as
  // the new name. An existing local directory receives the name, also for "/etc/", whose last
  // component is "etc". The missing directory becomes the copy itself. Doubled slashes and "." are
  // cleaned away.
  const Case cases[] = {
      {{"cp", notes.string(), "c1:/tmp/"}, "c1:/tmp/notes.txt\n"},
      {{"copy", notes.string(), "c1:/tmp/x"}, "c1:/tmp/x\n"},
      {{"copy", "c1:/etc/hosts", dir}, dir + "/hosts\n"},
      {{"copy", "c1:/etc/", dir + "/"}, dir + "/etc\n"},
      {{"copy", "c1:/etc", fresh + "/"}, fresh + "\n"},
      {{"copy", "c1:/etc/hosts", scratch_.path().string() + "//a/./b/"}, scratch_.path().string() + "/a/b\n"},
  };
  for (const auto& [line, printed] : cases) {
    const auto result = container(line);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(line) << describe(result);
    EXPECT_EQ(result.standardOutput, printed) << ::testing::PrintToString(line);
  }
  const auto failed = container({"copy", notes.string(), "c1:/tmp"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.standardOutput, "");
  EXPECT_NE(failed.standardError.find("failed to copy into container c1"), std::string::npos)
      << describe(failed);

  const auto ins = server_.requestsFor("containerCopyIn");
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[0].text("id"), "c1");
  EXPECT_EQ(ins[0].text("sourcePath"), notes.string());
  // The slash goes out as typed, although the printed line already says "/tmp/notes.txt".
  EXPECT_EQ(ins[0].text("destinationPath"), "/tmp/");
  // 420 is octal 644: owner may read and write, the others read.
  EXPECT_EQ(ins[0].text("fileMode"), "420");
  EXPECT_EQ(ins[0].text("createParents"), "true");
  const auto outs = server_.requestsFor("containerCopyOut");
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs[0].text("sourcePath"), "/etc/hosts");
  // In this direction the program works out the full local path itself before it sends the
  // request.
  EXPECT_EQ(outs[0].text("destinationPath"), dir + "/hosts");
  // The source keeps its slash, while the local destination below has lost the one it was given.
  EXPECT_EQ(outs[1].text("sourcePath"), "/etc/");
  EXPECT_EQ(outs[2].text("destinationPath"), fresh);
}

// An export to a file never loses what was there: the archive is written
// beside the target and renamed over it once whole; a directory receives
// "<id>.tar"; only a regular file is replaced.
TEST_F(ScriptedContainers, ExportReplacesOnlyARegularFileAndOnlyOnceTheArchiveIsWhole) {
  const fs::path file = scratch_ / "out.tar";
  const fs::path dir = scratch_ / "exports";
  const fs::path link = scratch_ / "link.tar";
  fs::create_directories(dir / "kept");
  // A directory that bears the name of the archive, so that exporting into "blocked" meets a
  // target that is no regular file.
  fs::create_directories(scratch_ / "blocked" / "web.tar");
  testsupport::writeFile(file, "old archive");
  // The link leads to out.tar: an export that followed it would overwrite an archive under another
  // name.
  fs::create_symlink(file, link);
  // Four answers for six runs, since the two refused ones never reach the service.
  server_.answer("containerExport", FakeReply().writingFile("archive", "archive one"));
  server_.answer("containerExport", FakeReply().writingFile("archive", "archive two"));
  // Writes a part of the archive and then fails, which is the case that must not damage the old
  // file.
  server_.answer("containerExport",
                 FakeReply::error("internalError", "disk full").writingFile("archive", "half an arch"));
  server_.answer("containerExport", FakeReply().writingFile("archive", "to standard output"));
  server_.start();

  const auto toFile = container({"export", "-o", file.string(), "web"});
  EXPECT_EQ(toFile.exitStatus, 0) << describe(toFile);
  EXPECT_EQ(toFile.standardOutput, "");
  EXPECT_EQ(testsupport::readFile(file), "archive one");
  // The output is a directory, so the archive becomes web.tar in it, and what it already holds
  // stays.
  const auto intoDirectory = container({"export", "--output", dir.string(), "web"});
  EXPECT_EQ(intoDirectory.exitStatus, 0) << describe(intoDirectory);
  EXPECT_EQ(testsupport::readFile(dir / "web.tar"), "archive two");
  EXPECT_TRUE(fs::is_directory(dir / "kept"));

  const auto failed = container({"export", "-o", file.string(), "web"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_NE(failed.standardError.find("failed to export container"), std::string::npos) << describe(failed);
  // Neither the half-written text nor an empty file: the archive of the first run is still there.
  EXPECT_EQ(testsupport::readFile(file), "archive one");

  for (const fs::path& refused : {scratch_ / "blocked", link}) {
    const auto result = container({"export", "-o", refused.string(), "web"});
    EXPECT_EQ(result.exitStatus, 1) << refused;
    EXPECT_NE(result.standardError.find("not a regular file"), std::string::npos) << describe(result);
  }
  // A refused target must also survive the refusal, both the directory and the link.
  EXPECT_TRUE(fs::is_directory(scratch_ / "blocked" / "web.tar"));
  EXPECT_TRUE(fs::is_symlink(link));

  // Without -o the archive itself goes to standard output, so nothing else may be printed there.
  const auto streamed = container({"export", "web"});
  EXPECT_EQ(streamed.exitStatus, 0) << describe(streamed);
  EXPECT_EQ(streamed.standardOutput, "to standard output");

  // Nothing staged is left beside the targets.
  EXPECT_EQ(testsupport::namesIn(scratch_.path()),
            (std::vector<std::string>{"blocked", "exports", "link.tar", "out.tar"}));
  // The kept directory and the new archive, with no temporary file next to them.
  EXPECT_EQ(testsupport::namesIn(dir), (std::vector<std::string>{"kept", "web.tar"}));
  EXPECT_EQ(server_.requestsFor("containerExport").size(), 4u);
}

// Exec takes the settings of the container's first process, replaces the command and applies the
// options on top. The requests at the end show what was changed and what was inherited.
TEST_F(ScriptedContainers, ExecRunsAChangedCopyOfTheInitProcess) {
  auto web = snapshot("web", "running");
  web["configuration"]["initProcess"]["environment"] = {"PATH=/bin", "A=0"};
  web["configuration"]["initProcess"]["supplementalGroups"] = {10};
  // Five runs find the container running and the sixth finds it stopped; each run looks the
  // container up first.
  for (int i = 0; i < 5; ++i) server_.answer("containerList", containers({web}));
  server_.answer("containerList", containers({snapshot("web", "stopped")}));
  server_.answer("containerCreateProcess", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  // Held back until the process has ended, as the real answer would be, so the output is complete
  // before the status arrives.
  server_.answer("containerWait", FakeReply().int64("exitCode", 7).afterProcessEnds());
  server_.answer("containerCreateProcess", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  // For the detached run: no wait is queued, because the command returns once the process has been
  // started.
  server_.answer("containerCreateProcess", FakeReply());
  server_.answer("containerStartProcess", FakeReply());
  // The create is refused, so no start is queued for it.
  server_.answer("containerCreateProcess", FakeReply::error("internalError", "no room"));
  server_.start();

  // The process's 7 becomes the status of the command. What follows the container's name belongs
  // to the new process: "-c" must not be read as an option of exec.
  const auto seven = container({"exec", "-e", "A=1", "--gid", "5", "web", "sh", "-c", "exit 7"});
  EXPECT_EQ(seven.exitStatus, 7) << describe(seven);
  const auto zero = container({"exec", "--cwd", "/tmp", "--uid", "7", "--gid", "8", "web", "true"});
  EXPECT_EQ(zero.exitStatus, 0) << describe(zero);
  const auto detached = container({"exec", "-d", "web", "sleep", "100"});
  EXPECT_EQ(detached.exitStatus, 0) << describe(detached);
  // A detached run prints the container's id, not that of the process.
  EXPECT_EQ(detached.standardOutput, "web\n");
  const auto refused = container({"exec", "web", "ls"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.standardError.find("failed to create process in container"), std::string::npos)
      << describe(refused);
  const auto noCommand = container({"exec", "web"});
  EXPECT_EQ(noCommand.standardError, "Error: invalidArgument: \"no command specified for exec\"\n");
  const auto stopped = container({"exec", "web", "ls"});
  EXPECT_EQ(stopped.standardError, "Error: invalidState: \"container web is not running\"\n");

  const auto creates = server_.requestsFor("containerCreateProcess");
  // Six runs but four creates: without a command and with a stopped container nothing is created.
  ASSERT_EQ(creates.size(), 4u);
  const auto first = json::parse(creates[0].text("processConfig"));
  EXPECT_EQ(first["executable"], "sh");
  EXPECT_EQ(first["arguments"], json({"-c", "exit 7"}));
  // A variable given with -e is added at the end and the old A=0 stays before it.
  EXPECT_EQ(first["environment"], json({"PATH=/bin", "A=0", "A=1"}));
  EXPECT_EQ(first["workingDirectory"], "/srv");
  EXPECT_EQ(first["user"], json::parse(R"({"raw":{"userString":"www-data"}})"));
  // --gid without --uid leaves the user as it is and adds the group to the inherited ones: 10,
  // then 5.
  EXPECT_EQ(first["supplementalGroups"], json({10, 5}));
  EXPECT_EQ(first["terminal"], false);
  EXPECT_EQ(creates[0].text("id"), "web");
  // The program makes up the id itself; 36 characters is the length of a UUID written as text.
  EXPECT_EQ(creates[0].text("processIdentifier").size(), 36u);
  const auto second = json::parse(creates[1].text("processConfig"));
  EXPECT_EQ(second["workingDirectory"], "/tmp");
  // With both numbers given the user is replaced, and the groups stay at the inherited 10.
  EXPECT_EQ(second["user"], json::parse(R"({"id":{"uid":7,"gid":8}})"));
  EXPECT_EQ(second["supplementalGroups"], json({10}));
}

// Seven runs, each beginning with a look at the container's state, which decides what follows:
// bootstrap and start, nothing to do, or a refusal.
TEST_F(ScriptedContainers, StartBootstrapsAStoppedContainerAndStopsItAfterAFailure) {
  auto web = snapshot("web", "stopped");
  auto shared = snapshot("shared", "stopped");
  // A shared folder whose source was never created on the host.
  shared["configuration"]["mounts"] =
      json::parse(R"([{"type":{"virtiofs":{}},"source":")" + (scratch_ / "gone").string() +
                  R"(","destination":"/data","options":[]}])");
  server_.answer("containerList", containers({web}));
  server_.answer("containerBootstrap", FakeReply());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerList", containers({snapshot("web", "running")}));
  server_.answer("containerList", containers({snapshot("web", "running")}));
  server_.answer("containerList", containers({shared}));
  server_.answer("containerList", containers({web}));
  // The bootstrap fails and so does the stop meant to clean up. The error shown must be that of
  // the bootstrap, the cause, and not the later one.
  server_.answer("containerBootstrap", FakeReply::error("internalError", "no sandbox"));
  server_.answer("containerStop", FakeReply::error("internalError", "not running either"));
  server_.answer("containerList", containers({web}));
  // The attached start: the process's input and output are connected at the bootstrap, and its
  // exit code comes through the wait below.
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 3).afterProcessEnds());
  server_.answer("containerList", containers({}));
  server_.start();

  const auto detached = container({"start", "web"});
  EXPECT_EQ(detached.exitStatus, 0) << describe(detached);
  EXPECT_EQ(detached.standardOutput, "web\n");
  // Starting a container that already runs succeeds and prints its id, without a second bootstrap.
  const auto running = container({"start", "web"});
  EXPECT_EQ(running.standardOutput, "web\n") << describe(running);
  const auto attach = container({"start", "-a", "web"});
  EXPECT_EQ(attach.standardError,
            "Error: invalidArgument: \"attach is currently unsupported on already running containers\"\n");
  // The missing folder is found before the bootstrap is asked for, so the container is left
  // untouched.
  const auto mount = container({"start", "shared"});
  EXPECT_EQ(mount.standardError, "Error: invalidState: \"mount source path '" + (scratch_ / "gone").string() +
                                     "' does not exist\"\n");
  const auto failed = container({"start", "web"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.standardOutput, "");
  EXPECT_NE(failed.standardError.find("failed to bootstrap container"), std::string::npos)
      << describe(failed);
  const auto attached = container({"start", "-a", "web"});
  // An attached start ends with the status of the container's process.
  EXPECT_EQ(attached.exitStatus, 3) << describe(attached);
  const auto unknown = container({"start", "ghost"});
  EXPECT_EQ(unknown.standardError, "Error: notFound: \"get failed: container ghost not found\"\n");

  const auto bootstraps = server_.requestsFor("containerBootstrap");
  // Three of the seven runs get this far: the detached start, the failing one and the attached
  // one.
  ASSERT_EQ(bootstraps.size(), 3u);
  EXPECT_EQ(bootstraps[0].text("id"), "web");
  // Only the failed bootstrap was followed by a stop, with the default options.
  const auto stops = server_.requestsFor("containerStop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::parse(stops[0].text("stopOptions")), json({{"timeoutInSeconds", 5}}));
}

// What the services answer to the health check: the roots the command loads
// the system configuration from (none there: the defaults).
FakeReply healthReply(const fs::path& root) {
  // Two of the roots are sent as file URLs with a slash at the end, the log's as a plain path.
  // Nothing exists below them, so no configuration file is found.
  return FakeReply()
      .string("appRoot", "file://" + (root / "app").string() + "/")
      .string("installRoot", "file://" + (root / "install").string() + "/")
      .string("logRoot", (root / "log").string())
      .string("apiServerVersion", "1.3.1")
      .string("apiServerCommit", "abc123")
      .string("apiServerBuild", "release")
      .string("apiServerAppName", "container-apiserver");
}

// The order of the checks matters: an id is judged by its form first and by the list of containers
// second, both before an image is fetched.
TEST_F(ScriptedContainers, CreateAndRunRefuseABadOrTakenIdBeforeFetchingAnything) {
  // One answer per case, as each run makes the health check first.
  for (int i = 0; i < 5; ++i) server_.answer("ping", healthReply(scratch_.path()));
  server_.answer("containerList", containers({snapshot("web", "running")}));
  server_.start();
  // 64 characters are too many for an id, just as the single "a" in the first case is too few.
  const std::string tooLong(64, 'a');
  struct Case {
    std::vector<std::string> line;
    std::string error;
  };
  // The value "-ab" is joined to its option with =, so that its dash is not read as the start of
  // another option. A leading underscore is refused like a leading dash. "web" is well formed and
  // fails for being taken.
  const Case cases[] = {
      {{"create", "--name", "a", "busybox"},
       "Error: invalidArgument: \"container ID a is not a valid container ID\"\n"},
      {{"create", "--name", tooLong, "busybox"},
       "Error: invalidArgument: \"container ID " + tooLong + " is not a valid container ID\"\n"},
      {{"run", "--name=-ab", "busybox"},
       "Error: invalidArgument: \"container ID -ab is not a valid container ID\"\n"},
      {{"run", "--name", "_ab", "busybox"},
       "Error: invalidArgument: \"container ID _ab is not a valid container ID\"\n"},
      {{"run", "-d", "--name", "web", "busybox"},
       "Error: exists: \"container with id web already exists\"\n"},
  };
  for (const auto& [line, error] : cases) {
    const auto result = container(line);
    EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(line) << describe(result);
    EXPECT_NE(result.standardError.find(error), std::string::npos)
        << ::testing::PrintToString(line) << describe(result);
    EXPECT_EQ(result.standardOutput, "") << ::testing::PrintToString(line);
  }
  // Only the last one asked whether its id is taken; nothing was created.
  EXPECT_EQ(server_.requestsFor("containerList").size(), 1u);
  // Five health checks against one list: a badly formed id is turned down without asking for the
  // containers.
  EXPECT_EQ(server_.requestsFor("ping").size(), 5u);
}

TEST_F(ScriptedContainers, LogsFollowPrintsEachAppendedLineUntilInterrupted) {
  const fs::path log = scratch_ / "stdio.log";
  testsupport::writeFile(log, "first\n");
  // The same file in both slots, as this test is about following and not about the choice of the
  // log.
  server_.answer("containerLogs", FakeReply().openFiles("logs", {log, log}));
  server_.start();
  // Declared before the command, so it is removed after the process writing into it has been
  // ended.
  testsupport::TemporaryDirectory folder;
  RunningCommand following({"logs", "-f", "web"}, folder.path());
  // The appending must wait for this. Otherwise the first read might take in everything, and the
  // following would go untested.
  ASSERT_TRUE(following.waitForOutput("first\n")) << following.error();
  {
    // Opened to append, as the program already stands at the end of the old text. The inner block
    // closes the stream and so writes out the text before the wait below.
    std::ofstream appended(log, std::ios::app);
    appended << "second\n\nthird\n";
  }
  ASSERT_TRUE(following.waitForOutput("third\n")) << following.output() << following.error();
  following.signal(SIGINT);
  // 0 and not 130: the interrupt is handled and is the normal way to leave.
  EXPECT_EQ(following.wait(), 0);
  // The empty line between "second" and "third" is dropped, as it is with -n.
  EXPECT_EQ(following.output(), "first\nsecond\nthird\n");
}

TEST_F(ScriptedContainers, StatsStreamsOnTheAlternateScreenUntilInterrupted) {
  // More answers than the test needs, since the number of readings before the interrupt depends on
  // time.
  for (int i = 0; i < 20; ++i) server_.answer("containerList", containers({}));
  server_.start();
  // Without rows a column is as wide as its title plus two spaces.
  const std::string header = "Container ID  Cpu %  Memory Usage  Net Rx/Tx  Block I/O  Pids\n";
  // Moves the cursor to the top left and clears from there to the end of the screen, so that a
  // frame replaces the one before.
  const std::string clear = "\x1b[H\x1b[J";
  testsupport::TemporaryDirectory folder;
  RunningCommand streaming({"stats"}, folder.path());
  // The first frame before any reading, then one per reading.
  ASSERT_TRUE(streaming.waitForOutput(clear + header + clear + header)) << streaming.output();
  streaming.signal(SIGINT);
  EXPECT_EQ(streaming.wait(), 0) << streaming.error();
  const std::string output = streaming.output();
  // The alternate screen is entered and the cursor hidden once, before the first frame.
  EXPECT_EQ(output.rfind("\x1b[?1049h\x1b[?25l" + clear + header, 0), 0u) << output;
  // 14 characters: 6 that show the cursor again and 8 that leave the alternate screen. They must
  // be the last thing written, or the user's terminal stays changed after the interrupt.
  EXPECT_EQ(output.substr(output.size() - 14), "\x1b[?25h\x1b[?1049l") << output;
}

TEST_F(ScriptedContainers, StatsOfAnUnknownContainerRestoresTheScreenAndFails) {
  server_.answer("containerList", containers({}));
  server_.start();
  const auto result = container({"stats", "ghost"});
  EXPECT_EQ(result.exitStatus, 1);
  // The screen is entered and left with no frame in between, so the error is not preceded by an
  // empty table.
  EXPECT_EQ(result.standardOutput, "\x1b[?1049h\x1b[?25l\x1b[?25h\x1b[?1049l");
  EXPECT_EQ(result.standardError, "Error: notFound: \"no such container: ghost\"\n");
}

// Without a terminal the first interrupts go to the process; the third ends
// the command at once, with the container left as it is.
TEST_F(ScriptedContainers, TheThirdInterruptEndsAnAttachedExec) {
  server_.answer("containerList", containers({snapshot("web", "running")}));
  server_.answer("containerCreateProcess", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  for (int i = 0; i < 3; ++i) server_.answer("containerKill", FakeReply());
  // Not sent before the process ends, which does not happen here, so the command keeps waiting
  // until it is interrupted.
  server_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  server_.start();
  testsupport::TemporaryDirectory folder;
  // The held-open input keeps the echoing process alive: it would end with its input.
  RunningCommand attached({"exec", "-i", "web", "cat"}, folder.path());
  // Listed, created, started and waited for.
  ASSERT_EQ(server_.requests(4).back().route, "containerWait");
  // The next signal is sent after the request for the one before has been seen. Two equal signals
  // sent close together can merge into one, and the count would be short.
  for (std::size_t sent = 1; sent <= 2; ++sent) {
    attached.signal(SIGINT);
    EXPECT_EQ(server_.requests(4 + sent).back().route, "containerKill") << sent;
  }
  // A different signal on purpose: both kinds go into one count, 2 + 1 = 3.
  attached.signal(SIGTERM);
  // The program ends itself with 1; killed by the signal it would give 128 + 15 = 143.
  EXPECT_EQ(attached.wait(), 1);
  EXPECT_NE(attached.error().find("Received 3 SIGINT/SIGTERM's, forcefully exiting."), std::string::npos)
      << attached.error();
  // Ending the command must not stop or delete the container behind it.
  EXPECT_TRUE(server_.requestsFor("containerStop").empty());
  EXPECT_TRUE(server_.requestsFor("containerDelete").empty());
}

// Makes one word for the shell. Inside single quotes nothing is special but the quote itself,
// which is written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// With -it the host terminal goes raw while attached: typed input reaches the
// process, a resize reaches it, Ctrl-D ends it, and the terminal's settings
// are as before, after success and after a failure.
TEST_F(ScriptedContainers, ExecWithATerminalTakesTheTerminalAndGivesItBack) {
  NARVO_REQUIRE_PROGRAM("tmux");
  for (int i = 0; i < 2; ++i) server_.answer("containerList", containers({snapshot("web", "running")}));
  server_.answer("containerCreateProcess", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  // Plenty, as the number of size changes that are sent is not fixed.
  for (int i = 0; i < 20; ++i) server_.answer("containerResize", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  // The second run fails after the first has succeeded, so the settings are compared on both ways
  // out.
  server_.answer("containerCreateProcess", FakeReply::error("internalError", "no room"));
  server_.start();

  // The variable is set on the command line because a program inside tmux takes its environment
  // from the tmux server, not from this test.
  const std::string exec = "env XDG_RUNTIME_DIR=" + quoted(runtime_.path().string()) + " " +
                           quoted(CONTAINER_EXECUTABLE) + " exec -it web sh";
  // `stty -g` prints the settings in a form that can be compared as text. The string ends in "echo
  // same", so adding "=1" or "=2" makes the word that tells the two checks apart.
  const std::string same = "[ \"$(stty -g)\" = \"$before\" ] && echo same";
  // Remembers the settings, then runs exec twice and compares after each run. The sleep keeps the
  // session and its screen in place for reading.
  const testsupport::TmuxSession screen(100, 20,
                                        "before=$(stty -g); " + exec + "; echo exit=$?; " + same + "=1; " +
                                            exec + "; echo second=$?; " + same + "=2; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  // Attached once the wait was asked for (the first resize may come before or after it).
  bool waiting = false;
  // At most 400 × 50 milliseconds, which is 20 seconds.
  for (int i = 0; i < 400 && !waiting; ++i) {
    waiting = !server_.requestsFor("containerWait").empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting) << screen.screenText();
  // -l sends the text letter by letter instead of looking for key names in it.
  screen.tmux({"send-keys", "-t", screen.name(), "-l", "typed here"});
  // A raw terminal does not echo by itself, so the text on the screen has been to the process and
  // back.
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return s.screenText().find("typed here") != std::string::npos;
  })) << screen.screenText();
  screen.tmux({"resize-window", "-t", screen.name(), "-x", "90", "-y", "15"});
  // The end of input may overtake the window change: Ctrl-D only once the
  // new size has been sent on.
  const auto resizedTo90 = [&] {
    for (const auto& request : server_.requestsFor("containerResize"))
      if (request.text("width") == "90") return true;
    return false;
  };
  // Ends either way after 20 seconds; the check below then says whether the size came.
  for (int i = 0; i < 400 && !resizedTo90(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(resizedTo90()) << "the new size did not reach the process";
  screen.tmux({"send-keys", "-t", screen.name(), "C-d"});
  // "same=2" is the last thing the script prints before it sleeps, so the results of both runs are
  // on the screen by then.
  ASSERT_TRUE(screen.waitFor([](const testsupport::TmuxSession& s) {
    return s.screenText().find("same=2") != std::string::npos;
  })) << screen.screenText();
  const std::string text = screen.screenText();
  EXPECT_NE(text.find("exit=0"), std::string::npos) << text;
  EXPECT_NE(text.find("same=1"), std::string::npos) << text;
  // The refused create gives status 1, and "same=2" above shows that the terminal was restored all
  // the same.
  EXPECT_NE(text.find("second=1"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to create process in container"), std::string::npos) << text;

  // With -t the process is asked to have a terminal, where the plain exec test sends false.
  const auto created = json::parse(server_.requestsFor("containerCreateProcess").at(0).text("processConfig"));
  EXPECT_EQ(created["terminal"], true);
}

}  // namespace
