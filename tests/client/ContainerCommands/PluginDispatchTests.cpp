// Plugin dispatch through the root, with the plugin loader over a temporary
// plugin directory holding a real plugin program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ExpectedHelp.h"
#include "TestSupport.h"
#include "VantrelOS/Terminal.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to the spawned
// child.
extern char** environ;

namespace {

using testsupport::linesOf;

namespace fs = std::filesystem;

// Builds a fresh plugin directory for each test. Both plugins are copies of the same program, so
// any difference in how they are treated comes from their configuration.
class PluginDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    addPlugin("probe", "abstract = \"Reports how it was started\"\n");
    // The services table is what sets this plugin apart from "probe": it runs as a service and is
    // refused as a command.
    addPlugin("svc",
              "abstract = \"A service\"\n[servicesConfig]\nloadAtBoot = false\nrunAtLoad = false\n"
              "[[servicesConfig.services]]\ntype = \"network\"\n");
    fs::create_directories(tmp / "app");
  }

  // Lays a plugin out as the loader finds it: for "probe", plugins/probe/config.toml and
  // plugins/probe/bin/probe. The executable carries the directory's name.
  void addPlugin(const std::string& name, const std::string& config) {
    fs::create_directories(plugins() / name / "bin");
    testsupport::writeFile(plugins() / name / "config.toml", config);
    fs::copy_file(PLUGIN_PROBE, plugins() / name / "bin" / name);
  }

  fs::path plugins() const { return tmp / "plugins"; }

  // The program's command line under `env` with the loader's settings.
  std::vector<std::string> commandLine(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment = {}) const {
    // The settings go through the env program, so they reach the child and leave the test's own
    // environment alone. Assignments must stand before the program's path, because env takes the
    // first word without "=" as the command. It then replaces itself with that command, so the
    // process id stays the same and a signal sent to it reaches the program.
    std::vector<std::string> line = {"env", "NARVO_TEST_PLUGIN_DIR=" + plugins().string(),
                                     "NARVO_TEST_APP_ROOT=" + (tmp / "app").string()};
    line.insert(line.end(), environment.begin(), environment.end());
    line.push_back(CONTAINER_WITH_PLUGINS);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
  }

  testsupport::CommandResult container(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment = {}) const {
    return testsupport::runCommand(commandLine(arguments, environment));
  }

  testsupport::TemporaryDirectory tmp;
};

// The descriptors a program reports ("fd=<n>" lines).
std::vector<std::string> descriptorsIn(const std::string& report) {
  std::vector<std::string> descriptors;
  for (const std::string& line : linesOf(report))
    if (line.rfind("fd=", 0) == 0) descriptors.push_back(line.substr(3));
  return descriptors;
}

// Whether a signal's bit is set in a "SigBlk:" or "SigIgn:" mask line.
bool inMask(const std::string& line, int signalNumber) {
  // The mask is hexadecimal and signal n sits in bit n - 1: SIGTERM is 15, so it is bit 14, or
  // 4000 in the mask. stoull skips the blank space after the colon.
  const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  return (mask >> (signalNumber - 1)) & 1;
}

TEST_F(PluginDispatch, ACommandLinePluginReplacesTheProcessWithTheWordsAfterItsName) {
  // The words include flags, an empty word, one with a space and "--debug", all of which have to
  // arrive unchanged instead of being parsed by the root command.
  const testsupport::CommandResult result =
      container({"probe", "--flag", "-x", "", "two words", "--debug"}, {"NARVO_PLUGIN_PROBE=passed on"});
  EXPECT_EQ(result.exitStatus, 7) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  const std::vector<std::string> reported = linesOf(result.standardOutput);
  // Guards the indexing below: the program's path, five words and the environment line take the
  // first seven entries.
  ASSERT_GE(reported.size(), 9u) << result.standardOutput;
  ASSERT_EQ(reported[0].rfind("arg=", 0), 0u);
  // Compares the files and not the spelling of their paths, so a symbolic link on the way does not
  // matter.
  EXPECT_TRUE(fs::equivalent(reported[0].substr(4), plugins() / "probe/bin/probe")) << reported[0];
  EXPECT_EQ(std::vector<std::string>(reported.begin() + 1, reported.begin() + 6),
            (std::vector<std::string>{"arg=--flag", "arg=-x", "arg=", "arg=two words", "arg=--debug"}));
  EXPECT_EQ(reported[6], "env=passed on");
  for (const std::string& line : reported) {
    // Blocked and ignored signals survive exec, unlike handlers, so a mask left by the dispatching
    // process would make the plugin deaf to an interrupt.
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      EXPECT_FALSE(inMask(line, SIGINT)) << line;
      EXPECT_FALSE(inMask(line, SIGTERM)) << line;
    }
  }
  // Nothing of the command tree's own stays open in the plugin: it has the
  // descriptors the plugin program has when started directly.
  const testsupport::CommandResult direct = testsupport::runCommand({PLUGIN_PROBE});
  EXPECT_EQ(descriptorsIn(result.standardOutput), descriptorsIn(direct.standardOutput));
}

TEST_F(PluginDispatch, OnlyCommandLinePluginsAreRun) {
  // Two levels up from the executable: /x/bin/container gives /x, under which the message lists
  // the plugin directories.
  const std::string prefix = fs::path(CONTAINER_WITH_PLUGINS).parent_path().parent_path().string();
  // One service plugin, one unknown name and two words that are paths. "probe/../probe" leads to a
  // real plugin on disk, yet has to be refused as a name.
  for (const std::string& word :
       {std::string("svc"), std::string("missing"), std::string("probe/../probe"), std::string("..")}) {
    const testsupport::CommandResult result = container({word, "arg"});
    EXPECT_EQ(result.exitStatus, 64) << word;
    EXPECT_EQ(result.standardOutput, "") << word;
    // rfind with position 0 tests for a prefix, so whatever follows "Usage: container" is left
    // open.
    EXPECT_EQ(
        result.standardError.rfind("Error: Plugin 'container-" + word +
                                       "' not found.\n\n"
                                       "- If system services are not running, start them with: container "
                                       "system start\n"
                                       "- If the plugin isn't installed, ensure it exists under:\n\n"
                                       "Check to see that the plugin exists under:\n"
                                       "  - " +
                                       prefix + "/libexec/container-plugins/" + word + "\n  - " + prefix +
                                       "/libexec/container/plugins/" + word + "\n\nUsage: container",
                                   0),
        0u)
        << word << ":\n"
        << result.standardError;
  }
}

TEST_F(PluginDispatch, TheRootHelpListsTheCommandLinePlugins) {
  // The plugin list takes the help's lines without the empty ones; an empty
  // line goes back before each command group and before the plugins.
  const std::string expected = expectedhelp::overview + expectedhelp::usage + expectedhelp::options +
                               expectedhelp::groups("\n") + expectedhelp::seeSubcommandHelp +
                               "\n"
                               "PLUGINS:\n"
                               "  probe                   Reports how it was started\n";
  // No arguments, the flag and the help command have to print the same text.
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{{}, {"-h"}, {"help"}}) {
    const testsupport::CommandResult result = container(line);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, expected) << (line.empty() ? "(none)" : line[0]);
  }
}

// A program started with standard output on a pipe and standard error on a
// pseudo-terminal, as a user's terminal would be.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv) : terminal_(VantrelOS::Terminal::create()) {
    int out[2];
    // Close-on-exec keeps both original pipe ends out of the child. The copies made by the dup2
    // actions below do not carry the flag, so descriptors 1 and 2 stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, terminal_.child.handle().fileDescriptor(), 2);
    // The pointers borrow from argv, which outlives the spawn call; the list has to end with a
    // null pointer.
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns its error number instead of setting errno, so the value can be kept
    // across the cleanup. The parent then closes its copies of the child's ends; with its own
    // write end open it would never see the end of the output.
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(terminal_.child.handle().fileDescriptor());
    output_ = out[0];
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp");
  }
  ~RunningProgram() {
    // A positive id means the child has not been collected yet. A test that stops early therefore
    // leaves no process behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
    ::close(terminal_.parent.handle().fileDescriptor());
  }
  // The object owns a process and descriptors; a copy would kill and close them a second time.
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Waits (at most 20 seconds) until standard output holds the text.
  bool printed(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Searches everything read so far, so a text split over two reads is still found, and output
    // that came with an earlier match is kept for the next call.
    while (stdout_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd watched{output_, POLLIN, 0};
      // Wakes up every 100 milliseconds to look at the deadline; a timeout and an interrupted poll
      // both just go round again.
      if (::poll(&watched, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      // End of file means the program closed its output without printing the text, so waiting
      // longer is pointless.
      if (n <= 0) return false;
      stdout_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Call this before wait(), which resets the id to -1; kill would take that as every process it
  // may signal.
  void signal(int signalNumber) { ::kill(pid_, signalNumber); }

  // The exit status, 128 plus the number for a signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the child is collected, since the system may give its number to
    // another process.
    pid_ = -1;
    // SIGINT is 2, so both an exit with status 130 and a death by that signal give 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What reached the terminal, read until it stays quiet.
  std::string terminalOutput() {
    std::string text;
    for (;;) {
      pollfd watched{terminal_.parent.handle().fileDescriptor(), POLLIN, 0};
      // 200 milliseconds without new bytes count as the end. On Linux, reading also fails once the
      // other side is closed, and the loop then ends sooner.
      if (::poll(&watched, 1, 200) <= 0) break;
      char buffer[256];
      const ssize_t n = ::read(watched.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  VantrelOS::Terminal::Pair terminal_;
  pid_t pid_ = -1;
  int output_ = -1;
  std::string stdout_;
};

// The terminal sequence that makes the cursor visible; the same sequence ending in "l" hides it.
constexpr const char* showCursor = "\x1b[?25h";

TEST_F(PluginDispatch, AnInterruptedCommandEndsWith128PlusTheSignalAndShowsTheCursor) {
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    RunningProgram program(commandLine({"probe"}, {"NARVO_TEST_LOADER_WAITS=1"}));
    // The signal has to wait for this text, or it could arrive while the program is still
    // starting.
    ASSERT_TRUE(program.printed("waiting\n"));
    program.signal(signalNumber);
    EXPECT_EQ(program.wait(), 128 + signalNumber);
    const std::string terminal = program.terminalOutput();
    EXPECT_NE(terminal.find(showCursor), std::string::npos) << signalNumber;
  }
}

TEST_F(PluginDispatch, EveryOtherEndShowsTheCursorToo) {
  RunningProgram program(commandLine({"--version"}));
  ASSERT_TRUE(program.printed("container CLI version"));
  EXPECT_EQ(program.wait(), 0);
  const std::string terminal = program.terminalOutput();
  // Has to stop the test on failure, because substr below would throw for a position that was not
  // found.
  ASSERT_NE(terminal.rfind(showCursor), std::string::npos);
  // The shortened search text matches both showing and hiding, so this finds the last change of
  // either kind. Equality then proves that it shows the cursor and that nothing follows it.
  EXPECT_EQ(terminal.substr(terminal.rfind("\x1b[?25")), showCursor);
}

}  // namespace
