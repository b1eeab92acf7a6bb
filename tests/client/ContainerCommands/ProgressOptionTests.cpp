/*
 * Checks how the progress flag and a command's request combine into the settings of a progress
 * bar. The automatic choice depends on whether standard error is a terminal, so the first test
 * points that descriptor at a file and then at a pseudo-terminal. The remaining tests name a style
 * explicitly and compare the resulting settings with one shared request, including a request that
 * is invalid.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ContainerCommands/ProgressOption.h"
#include "TestSupport.h"
#include "VantrelOS/Terminal.h"

namespace {

using ContainerAPIClient::Flags::Progress;
using ContainerCommands::makeConfig;
using ContainerCommands::ProgressRequest;
using ContainerCommands::resolvedProgress;
using TerminalProgress::ProgressConfig;
using Type = Progress::ProgressType;

// Standard error pointed at another descriptor while the value lives.
class StandardErrorRedirect {
 public:
  // The original descriptor must be duplicated before dup2 replaces it, or there would be nothing
  // to restore. The target stays the caller's to close.
  explicit StandardErrorRedirect(int target) : saved_(::dup(STDERR_FILENO)) { ::dup2(target, STDERR_FILENO); }
  ~StandardErrorRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor twice.
  StandardErrorRedirect(const StandardErrorRedirect&) = delete;
  StandardErrorRedirect& operator=(const StandardErrorRedirect&) = delete;

 private:
  int saved_;
};

// The flags are the opposite of what a configuration for "none" reports, so a setting that was not
// carried over shows up as a difference.
const ProgressRequest request{.description = "Fetching image",
                              .itemsName = "blobs",
                              .showTasks = true,
                              .showItems = true,
                              .showSpeed = false,
                              .ignoreSmallSize = true,
                              .totalTasks = 6};

TEST(ProgressOption, AutoIsAnsiOnATerminalAndPlainElsewhere) {
  testsupport::TemporaryDirectory tmp;
  // A regular file is no terminal, so the result does not depend on where the tests are run.
  const int file = ::open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  {
    // Lives in its own block so that standard error is restored before the file is closed.
    StandardErrorRedirect redirect(file);
    EXPECT_EQ(resolvedProgress(Progress{}), Type::plain);
    EXPECT_EQ(makeConfig(Progress{}, request).outputMode(), ProgressConfig::OutputMode::plain);
  }
  ::close(file);

  VantrelOS::Terminal::Pair terminal = VantrelOS::Terminal::create();
  {
    // The child end of the pair is a real terminal device, which is what makes the automatic
    // choice change.
    StandardErrorRedirect redirect(terminal.child.handle().fileDescriptor());
    EXPECT_EQ(resolvedProgress(Progress{}), Type::ansi);
    // An explicit choice is kept whatever standard error is.
    EXPECT_EQ(resolvedProgress(Progress{.progress = Type::plain}), Type::plain);
    EXPECT_EQ(resolvedProgress(Progress{.progress = Type::none}), Type::none);
  }
  ::close(terminal.child.handle().fileDescriptor());
  ::close(terminal.parent.handle().fileDescriptor());
}

TEST(ProgressOption, EachStyleMapsToItsBarSettings) {
  struct Expected {
    Type type;
    ProgressConfig::OutputMode mode;
    bool spinner;
    bool clearOnFinish;
  };
  // Plain output has no spinner and leaves its lines in place, while the other two styles animate
  // and clear up at the end.
  const std::vector<Expected> styles = {
      {Type::ansi, ProgressConfig::OutputMode::ansi, true, true},
      {Type::plain, ProgressConfig::OutputMode::plain, false, false},
      {Type::color, ProgressConfig::OutputMode::color, true, true},
  };
  for (const Expected& style : styles) {
    const ProgressConfig config = makeConfig(Progress{.progress = style.type}, request);
    // Names the style in failure messages, since the loop runs the same expectations for each.
    SCOPED_TRACE(std::string(ContainerAPIClient::Flags::rawValue(style.type)));
    EXPECT_EQ(config.outputMode(), style.mode);
    EXPECT_EQ(config.showSpinner(), style.spinner);
    EXPECT_EQ(config.clearOnFinish(), style.clearOnFinish);
    EXPECT_EQ(config.terminal(), STDERR_FILENO);
    EXPECT_EQ(config.initialDescription(), "Fetching image");
    EXPECT_EQ(config.initialSubDescription(), "");
    EXPECT_EQ(config.initialItemsName(), "blobs");
    EXPECT_TRUE(config.showTasks());
    EXPECT_TRUE(config.showItems());
    EXPECT_FALSE(config.showSpeed());
    EXPECT_TRUE(config.ignoreSmallSize());
    EXPECT_EQ(config.initialTotalTasks(), 6);
    // Totals the request leaves out stay unset instead of becoming 0.
    EXPECT_EQ(config.initialTotalItems(), std::nullopt);
    EXPECT_EQ(config.initialTotalSize(), std::nullopt);
    // The request above says nothing about these settings, so they have to come out the same for
    // all three styles.
    EXPECT_TRUE(config.showDescription());
    EXPECT_TRUE(config.showPercent());
    EXPECT_FALSE(config.showProgressBar());
    EXPECT_TRUE(config.showSize());
    EXPECT_TRUE(config.showTime());
    EXPECT_EQ(config.width(), 120);
    EXPECT_FALSE(config.disableProgressUpdates());
  }
}

TEST(ProgressOption, NoneSwitchesUpdatesOffWhateverTheCommandAsks) {
  const ProgressConfig config = makeConfig(Progress{.progress = Type::none}, request);
  EXPECT_TRUE(config.disableProgressUpdates());
  // From here on the values differ from the request wherever it set something: an empty
  // description instead of "Fetching image", speed shown although it was switched off.
  EXPECT_EQ(config.initialDescription(), "");
  EXPECT_EQ(config.initialItemsName(), "it");
  EXPECT_FALSE(config.showTasks());
  EXPECT_FALSE(config.showItems());
  EXPECT_TRUE(config.showSpeed());
  EXPECT_FALSE(config.ignoreSmallSize());
  EXPECT_EQ(config.initialTotalTasks(), std::nullopt);
  EXPECT_TRUE(config.showSpinner());
  EXPECT_TRUE(config.clearOnFinish());
  EXPECT_EQ(config.outputMode(), ProgressConfig::OutputMode::ansi);
  EXPECT_EQ(config.width(), 120);
}

TEST(ProgressOption, ATotalBelowOneIsRefused) {
  // Works on a copy, because the other tests share the constant. Zero is the largest total that is
  // refused.
  ProgressRequest invalid = request;
  invalid.totalTasks = 0;
  EXPECT_THROW(makeConfig(Progress{.progress = Type::ansi}, invalid), ProgressConfig::Error);
  // none does not look at the request.
  EXPECT_NO_THROW(makeConfig(Progress{.progress = Type::none}, invalid));
}

}  // namespace
