// The terminal launch script (content, mode, private folder) and the
// terminal it is opened in, with scripted terminal programs in a private PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "BackendTesting.h"
#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/TerminalApp.h"
#include "Tarnwick/Backend/TerminalLauncher.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Uses lstat so that a link is not followed to its target, and keeps the setuid, setgid and sticky
// bits, so an unexpected one makes the comparison fail. If lstat fails, the zeroed status gives
// mode 0.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A terminal program that records its arguments and a copy of the script.
void scriptedTerminal(const fs::path& bin, const std::string& name, const fs::path& record) {
  fs::create_directories(bin);
  // The arguments go to a temporary name, then the script, which is the second argument, is
  // copied, and the rename comes last. Once the record exists, both it and the copy are therefore
  // complete.
  testsupport::writeFile(bin / name, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() +
                                         ".tmp'\ncp \"$2\" '" + record.string() + ".script'\nmv '" +
                                         record.string() + ".tmp' '" + record.string() + "'\n");
  ::chmod((bin / name).c_str(), 0755);
}

// The terminal is a process of its own and may still be at work when open returns, so the tests
// poll for its record. The steady clock keeps the limit unaffected by changes of the system time.
bool waitFor(const fs::path& file) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(TerminalLauncher, TheScriptQuotesEveryValue) {
  // The title, program and identifier are quoted, but the subcommand is not, so "machine exec"
  // below reaches the program as two words. The title is an argument of printf and not part of its
  // format, so a percent sign in it stays plain text.
  EXPECT_EQ(
      TerminalLauncher::scriptText("container: web", "/opt/narvo/bin/narvo", "exec", "web"),
      "#!/bin/sh\nclear\nprintf '\\033]0;%s\\007' 'container: web'\nexec '/opt/narvo/bin/narvo' exec 'web'");
  // Inside single quotes a quote cannot be escaped, so each one becomes '\'': close, an escaped
  // quote, open again.
  const auto text = TerminalLauncher::scriptText("it's", "/it's/narvo", "machine exec", "o'neil");
  EXPECT_EQ(text,
            "#!/bin/sh\nclear\nprintf '\\033]0;%s\\007' 'it'\\''s'\nexec '/it'\\''s/narvo' machine exec "
            "'o'\\''neil'");

  // Run by the shell, the script hands each quoted value over exactly.
  testsupport::TemporaryDirectory tmp;
  fs::create_directories(tmp / "it's" / "bin");
  const auto program = tmp / "it's" / "narvo";
  testsupport::writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  // A silent clear placed first in PATH keeps the real one's control codes out of the output that
  // is compared below.
  testsupport::writeFile(tmp / "it's" / "bin" / "clear", "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  ::chmod((tmp / "it's" / "bin" / "clear").c_str(), 0755);
  testsupport::writeFile(tmp / "script",
                         TerminalLauncher::scriptText("it's", program.string(), "machine exec", "o'neil"));
  testsupport::ScopedEnvironmentVariable path("PATH", (tmp / "it's" / "bin").string() + ":/usr/bin:/bin");
  const auto ran = testsupport::runCommand({"dash", (tmp / "script").string()});
  EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
  // The title sequence ends with the bell and no newline, so the first argument follows directly.
  // The program prints one argument per line, which shows that "machine exec" was split and o'neil
  // was not.
  EXPECT_EQ(ran.standardOutput, "\033]0;it's\007machine\nexec\no'neil\n");
}

TEST(TerminalLauncher, WritesAPrivateScriptAndOpensThePreferredTerminal) {
  backendtest::PrivateUser user;
  const auto bin = user.home / "bin";
  // Each terminal has its own record, so the file that appears tells which of the two was started.
  scriptedTerminal(bin, "xterm", user.home / "xterm.record");
  scriptedTerminal(bin, "x-terminal-emulator", user.home / "default.record");
  testsupport::ScopedEnvironmentVariable path("PATH", bin.string() + ":/usr/bin:/bin");
  // Removed so that a terminal named in the environment of the test run cannot affect the choice.
  testsupport::ScopedEnvironmentVariable terminal("TERMINAL", std::nullopt);
  UserDefaults::setString("preferredTerminal", "xterm");

  TerminalLauncher::open("container: web", "exec", "web");
  ASSERT_TRUE(waitFor(user.home / "xterm.record"));
  const fs::path folder = user.home / "runtime/Narvo";
  const fs::path script = folder / "shell-web.command";
  // The first line is the program's own path, the next two are its arguments. The script is named
  // after the container.
  EXPECT_EQ(testsupport::readFile(user.home / "xterm.record"),
            (bin / "xterm").string() + "\n-e\n" + script.string() + "\n");
  EXPECT_EQ(modeOf(folder), 0700u);
  // The script has to be executable to be started. Privacy comes from the folder, which only its
  // owner may enter.
  EXPECT_EQ(modeOf(script), 0755u);
  const auto expected = TerminalLauncher::scriptText(
      "container: web", ApplicationPaths::executablePath().string(), "exec", "web");
  EXPECT_EQ(testsupport::readFile(script), expected);
  EXPECT_EQ(testsupport::readFile(user.home / "xterm.record.script"), expected);

  // The same container again replaces the script, even through a link put
  // in its place; a terminal that is no longer installed falls back to the
  // system default.
  fs::remove(script);
  // The link's target does not exist. Writing through the link would create it, so its absence
  // below shows that the link itself was replaced by a regular file.
  fs::create_symlink(user.home / "elsewhere", script);
  UserDefaults::setString("preferredTerminal", "org.kde.konsole");
  TerminalLauncher::open("container: web", "exec", "web");
  ASSERT_TRUE(waitFor(user.home / "default.record"));
  EXPECT_FALSE(fs::is_symlink(script));
  EXPECT_FALSE(fs::exists(user.home / "elsewhere"));
  EXPECT_EQ(testsupport::readFile(script), expected);
  // Nothing else is left in the folder.
  EXPECT_EQ(testsupport::namesIn(folder), std::vector<std::string>{"shell-web.command"});

  // An identifier that is not a plain name writes nothing.
  EXPECT_EQ(TerminalLauncher::writeScript("../escape", "x"), std::nullopt);
  EXPECT_FALSE(fs::exists(user.home / "runtime/escape"));
}

TEST(TerminalLauncher, AFolderOthersMayEnterIsNotUsed) {
  backendtest::PrivateUser user;
  // An existing folder with wider permissions is refused and not tightened. The mode is set by
  // chmod because the umask would take bits from a newly created folder.
  fs::create_directories(user.home / "runtime/Narvo");
  ::chmod((user.home / "runtime/Narvo").c_str(), 0777);
  EXPECT_EQ(TerminalLauncher::writeScript("web", "x"), std::nullopt);
  EXPECT_FALSE(fs::exists(user.home / "runtime/Narvo/shell-web.command"));
}

TEST(TerminalApp, PreferredIsAnInstalledChoiceElseTheSystemDefault) {
  backendtest::PrivateUser user;
  const auto bin = user.home / "bin";
  scriptedTerminal(bin, "konsole", user.home / "unused");
  scriptedTerminal(bin, "xterm", user.home / "unused");
  // PATH holds this folder alone, so terminals installed on the host cannot enter the list.
  testsupport::ScopedEnvironmentVariable path("PATH", bin.string());

  std::vector<std::string> installed;
  for (const auto& app : TerminalApp::installed()) installed.push_back(app.rawValue());
  // The system default is listed first although no program of that name was made. The others are
  // listed by their identifiers, not by the names of their programs.
  EXPECT_EQ(installed, (std::vector<std::string>{"default", "org.kde.konsole", "xterm"}));

  struct Case {
    std::optional<std::string> stored;
    TerminalApp::Case expected;
  } cases[] = {
      {std::nullopt, TerminalApp::Case::systemDefault},
      {"default", TerminalApp::Case::systemDefault},
      {"com.example.unknown", TerminalApp::Case::systemDefault},
      {"org.gnome.Terminal", TerminalApp::Case::systemDefault},  // not installed
      {"org.kde.konsole", TerminalApp::Case::konsole},
      {"xterm", TerminalApp::Case::xterm},
  };
  for (const auto& c : cases) {
    // Settings persist from one row to the next, so the row without a value has to remove the key
    // instead of leaving it untouched.
    if (c.stored)
      UserDefaults::setString("preferredTerminal", *c.stored);
    else
      UserDefaults::remove("preferredTerminal");
    EXPECT_EQ(TerminalApp::preferred().value(), c.expected) << c.stored.value_or("<none>");
  }
  // The arguments depend on the terminal alone, and it need not be installed: gnomeTerminal has no
  // program here. It takes the command after "--", where konsole takes it after "-e".
  EXPECT_EQ(TerminalApp(TerminalApp::Case::konsole).argumentsRunning("/s"),
            (std::vector<std::string>{"-e", "/s"}));
  EXPECT_EQ(TerminalApp(TerminalApp::Case::gnomeTerminal).argumentsRunning("/s"),
            (std::vector<std::string>{"--", "/s"}));
  EXPECT_EQ(TerminalApp::fromRawValue("xfce4-terminal")->displayName(), "Xfce Terminal");
}
