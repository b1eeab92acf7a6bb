// The bar on a real terminal: a driver program draws under tmux and the
// screen is read back; plain and ansi output to a file are read directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TmuxSession.h"

namespace {

using namespace std::chrono_literals;

const std::string driver = PROGRESS_DRIVER_PATH;

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

using testsupport::repeated;

using TmuxScreen = testsupport::TmuxSession;

// The screen shows exactly these first rows and nothing below them.
std::function<bool(const TmuxScreen&)> showsOnly(std::vector<std::string> expected) {
  return [expected](const TmuxScreen& screen) {
    const auto rows = screen.rows();
    if (rows.size() < expected.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] != (i < expected.size() ? expected[i] : "")) return false;
    }
    return true;
  };
}

struct ScreenCase {
  const char* scenario;
  int width;
  std::vector<std::string> rows;
  bool cursorVisible;
};

TEST(TerminalScreen, BarOnARealTerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  const ScreenCase cases[] = {
      // Finished with the final line kept: done mark, full percentage, cursor back.
      {"final", 120, {"✔ Pulling 100% (10 files)"}, true},
      // Running: one line redrawn in place, cursor hidden.
      {"running", 120, {"Pulling 50% (5 of 10 files)"}, false},
      // A line wider than the terminal wraps and is still redrawn over itself.
      {"wrapped", 120, {std::string("|").append(repeated("█", 80)), std::string(41, ' ').append("|")}, false},
      // A narrow terminal gets the shortened line.
      {"narrow", 30, {"Downloading layers 50%"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    TmuxScreen screen(c.width, 30, quoted(driver) + " " + c.scenario);
    ASSERT_TRUE(screen.started()) << screen.error();
    EXPECT_TRUE(screen.waitFor(showsOnly(c.rows))) << screen.screenText();
    EXPECT_TRUE(screen.waitFor([&c](const TmuxScreen& s) { return s.cursorVisible() == c.cursorVisible; }));
  }
}

struct FileCase {
  const char* mode;
  bool writesLines;
};

TEST(TerminalScreen, OutputToAFile) {
  const FileCase cases[] = {{"plain", true}, {"ansi", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::TemporaryDirectory directory;
    const auto file = directory / "stderr";
    const auto result = testsupport::runCommand(
        {"sh", "-c", "exec " + quoted(driver) + " " + c.mode + " 2>" + quoted(file.string())});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const long long ranMilliseconds = std::stoll(result.standardOutput);
    const std::string written = testsupport::readFile(file);
    if (!c.writesLines) {
      EXPECT_EQ(written, "");  // not even the cursor sequences
      continue;
    }
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n');
    std::istringstream lines(written);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // Items show from the first one on; a line drawn before the driver
      // added it (a busy machine may run the drawing first) has none.
      const bool beforeTheFirstItem = count == 0 && line == "Pulling 0%";
      EXPECT_TRUE(beforeTheFirstItem || (line.starts_with("Pulling ") && line.ends_with(" of 250 files)")))
          << line;
    }
    // The driver runs for about 2.5 seconds: at least two lines, and at most
    // one for each second begun.
    EXPECT_GE(count, 2u);
    EXPECT_LE(count, static_cast<std::size_t>(ranMilliseconds / 1000 + 1));
  }
}

}  // namespace
