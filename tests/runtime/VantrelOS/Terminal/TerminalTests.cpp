/*
 * Runs the terminal class on real pseudo-terminals and looks at the effect from outside, through
 * the kernel's attributes and the bytes that arrive on the other side. A terminal value is a thin
 * handle: copies share one descriptor, destroying them closes nothing, and closing is an explicit
 * step. That is why the helper structs here close what they open. Saved attributes exist only when
 * the caller asks for them, and reset depends on them. Pipes stand for descriptors that are no
 * terminals, and the last test swaps the standard descriptors of the whole process for a moment.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>

#include "TestSupport.h"
#include "VantrelOS/POSIXError.h"
#include "VantrelOS/Terminal.h"

using VantrelOS::Terminal;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads from fd until `marker` has arrived; fails the test after 10 s.
std::string readUntil(int fd, const std::string& marker) {
  std::string received;
  // One deadline covers all rounds: the time left is worked out anew before each poll, so data
  // trickling in cannot stretch the 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.find(marker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested first because poll takes a negative time-out as waiting forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "timed out waiting for \"" << marker << "\", got \"" << received << "\"";
      break;
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // On end of file or an error the text so far is returned, and the caller's comparison reports
    // what is lacking.
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // Holds everything read, also what came before the marker, so an exact comparison by the caller
  // shows any unwanted output.
  return received;
}

using testsupport::isOpen;

termios attributesOf(const Terminal& terminal) {
  termios t{};
  // EXPECT is used because ASSERT cannot leave a function that returns a value; on failure the
  // caller gets zeroed attributes.
  EXPECT_EQ(::tcgetattr(terminal.handle().fileDescriptor(), &t), 0);
  return t;
}

// Compares the flag words and control characters one by one, since a memcmp of the whole struct
// would also compare any padding.
bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Owns both sides of a fresh pseudo-terminal and closes them at the end.
struct PtyPair {
  Terminal::Pair pair = Terminal::create();
  ~PtyPair() {
    for (const Terminal* t : {&pair.parent, &pair.child})
      if (t->handle().fileDescriptor() >= 0) t->close();
  }
  const Terminal& parent() const { return pair.parent; }
  const Terminal& child() const { return pair.child; }
};

// A pipe whose two ends are closed at the end.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

}  // namespace

TEST(TerminalSize, WidthIsColumnsAndHeightIsRows) {
  struct Case {
    std::uint16_t width, height;
  };
  // Unequal pairs reveal swapped fields, and 65535 is the largest value a 16-bit field can hold.
  for (const Case c : {Case{80, 24}, Case{0, 0}, Case{65535, 1}, Case{1, 65535}}) {
    const Terminal::Size size(c.width, c.height);
    EXPECT_EQ(size.size.ws_col, c.width);
    EXPECT_EQ(size.size.ws_row, c.height);
    EXPECT_EQ(size.size.ws_xpixel, 0);
    EXPECT_EQ(size.size.ws_ypixel, 0);
    EXPECT_EQ(size.width(), c.width);
    EXPECT_EQ(size.height(), c.height);
  }
}

TEST(TerminalCreate, DefaultsTo120ColumnsBy40Rows) {
  PtyPair pty;
  // The kernel keeps one window size for the pair, so both sides must report the same.
  for (const Terminal* side : {&pty.parent(), &pty.child()}) {
    const auto size = side->size();
    EXPECT_EQ(size.width(), 120);
    EXPECT_EQ(size.height(), 40);
    EXPECT_FALSE(side->initState().has_value());
  }
}

TEST(TerminalCreate, UsesTheGivenSize) {
  auto pair = Terminal::create(Terminal::Size(200, 50));
  EXPECT_EQ(pair.child.size().width(), 200);
  EXPECT_EQ(pair.child.size().height(), 50);
  pair.parent.close();
  pair.child.close();
}

TEST(TerminalResize, SetsWindowSizeFromEveryForm) {
  PtyPair pty;
  pty.child().resize(100, 30);
  // Set on the child and read on the parent, which shows that the change reached the kernel.
  EXPECT_EQ(pty.parent().size().width(), 100);
  EXPECT_EQ(pty.parent().size().height(), 30);

  Terminal::Size withPixels(90, 20);
  withPixels.size.ws_xpixel = 900;
  withPixels.size.ws_ypixel = 400;
  pty.child().resize(withPixels);
  const auto read = pty.child().size();
  EXPECT_EQ(read.size.ws_xpixel, 900);
  EXPECT_EQ(read.size.ws_ypixel, 400);

  PtyPair other;
  // The third form copies the size of another terminal, here the 90 by 20 set just before.
  other.child().resize(pty.child());
  EXPECT_EQ(other.child().size().width(), 90);
  EXPECT_EQ(other.child().size().height(), 20);
}

TEST(TerminalResize, FromANonTerminalRethrowsAndSetsNothing) {
  PtyPair pty;
  Pipe pipe;
  // With false the constructor does not read the terminal attributes, so a pipe gets through it;
  // with true it would already throw here.
  const Terminal notATerminal(pipe.fds[0], false);
  try {
    pty.child().resize(notATerminal);
    FAIL() << "expected ENOTTY";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(VantrelOS::isPOSIXError(error, ENOTTY)) << error.what();
  }
  // The size of the source is read before anything is set, so the target still has its default
  // width.
  EXPECT_EQ(pty.child().size().width(), 120);
}

TEST(TerminalRawMode, KeepsOutputProcessingAndResetRestoresEverything) {
  PtyPair pty;
  // Wraps the same descriptor a second time, now with the attributes saved. This value is not
  // closed here, since the pair closes the descriptor.
  const Terminal terminal(pty.child().handle().fileDescriptor(), true);
  ASSERT_TRUE(terminal.initState().has_value());
  const termios before = attributesOf(terminal);

  terminal.setraw();
  const termios raw = attributesOf(terminal);
  EXPECT_TRUE(raw.c_oflag & OPOST);
  EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_TRUE(sameAttributes(*terminal.initState(), before)) << "setraw must not touch the saved state";

  // With OPOST kept, a newline still reaches the other side as CR LF.
  terminal.write(bytesOf("line\nEND"));
  EXPECT_EQ(readUntil(pty.parent().handle().fileDescriptor(), "END"), "line\r\nEND");

  terminal.reset();
  EXPECT_TRUE(sameAttributes(attributesOf(terminal), before));
  terminal.setraw();
  terminal.tryReset();
  EXPECT_TRUE(sameAttributes(attributesOf(terminal), before));
}

TEST(TerminalReset, WithoutSavedStateDoesNothing) {
  PtyPair pty;
  const Terminal unsaved(pty.child().handle().fileDescriptor(), false);
  // Neither terminal has saved attributes: create() keeps none, and the second was wrapped with
  // false. Raw mode must therefore survive both kinds of reset.
  for (const Terminal* terminal : {&pty.child(), &unsaved}) {
    terminal->setraw();
    const termios raw = attributesOf(*terminal);
    EXPECT_NO_THROW(terminal->reset());
    terminal->tryReset();
    EXPECT_TRUE(sameAttributes(attributesOf(*terminal), raw));
  }
}

TEST(TerminalReset, FailureIsReportedByResetOnly) {
  PtyPair pty;
  // Works on a duplicate, so closing it leaves the pair's own descriptor open for its destructor.
  const int fd = ::dup(pty.child().handle().fileDescriptor());
  // The state has to be saved here, because without it reset would do nothing and could not fail
  // on the closed descriptor.
  const Terminal terminal(fd, true);
  terminal.close();
  EXPECT_THROW(terminal.reset(), std::system_error);
  EXPECT_NO_THROW(terminal.tryReset());
}

TEST(TerminalEcho, DisableStopsEchoAndEnableBringsItBack) {
  PtyPair pty;
  const int parent = pty.parent().handle().fileDescriptor();
  const int child = pty.child().handle().fileDescriptor();
  const termios before = attributesOf(pty.child());
  ASSERT_TRUE(before.c_lflag & ECHO);

  pty.child().disableEcho();
  termios quiet = attributesOf(pty.child());
  EXPECT_FALSE(quiet.c_lflag & ECHO);
  // Puts the one expected difference back into the copy, so that any other changed flag makes the
  // comparison fail.
  quiet.c_lflag |= ECHO;
  EXPECT_TRUE(sameAttributes(quiet, before)) << "only ECHO may change";

  // Typed input reaches the reader but is not echoed back to the typist.
  pty.parent().write(bytesOf("secret\n"));
  // The terminal still hands over input line by line, so the newline is needed before the reader
  // gets anything.
  EXPECT_EQ(readUntil(child, "\n"), "secret\n");
  pty.child().write(bytesOf("DONE"));
  // An echo of the typed line would have arrived ahead of DONE, so getting exactly DONE proves
  // there was none.
  EXPECT_EQ(readUntil(parent, "DONE"), "DONE");

  pty.child().enableEcho();
  EXPECT_TRUE(sameAttributes(attributesOf(pty.child()), before));
  pty.parent().write(bytesOf("seen\n"));
  EXPECT_EQ(readUntil(child, "\n"), "seen\n");
  // The echo passes through output processing, which turns the newline into CR LF.
  EXPECT_EQ(readUntil(parent, "seen\r\n"), "seen\r\n");
}

TEST(TerminalErrors, NonTerminalDescriptorFailsWithENOTTY) {
  Pipe pipe;
  const Terminal notATerminal(pipe.fds[0], false);
  const std::array<std::pair<const char*, std::function<void()>>, 5> operations = {{
      {"init", [&] { Terminal(pipe.fds[0], true); }},
      {"setraw", [&] { notATerminal.setraw(); }},
      {"disableEcho", [&] { notATerminal.disableEcho(); }},
      {"enableEcho", [&] { notATerminal.enableEcho(); }},
      {"size", [&] { (void)notATerminal.size(); }},
  }};
  for (const auto& [name, operation] : operations) {
    try {
      operation();
      ADD_FAILURE() << name << " did not throw";
    } catch (const std::system_error& error) {
      EXPECT_TRUE(VantrelOS::isPOSIXError(error, ENOTTY)) << name << ": " << error.what();
    }
  }
}

TEST(TerminalErrors, NotAPtyDescription) {
  EXPECT_STREQ(Terminal::Error::notAPty().what(), "the provided fd is not a pty");
  EXPECT_EQ(Terminal::Error::notAPty(), Terminal::Error::notAPty());
}

TEST(TerminalLifetime, CopiesNeverCloseOnlyCloseDoes) {
  auto pair = Terminal::create();
  const int fd = pair.child.handle().fileDescriptor();
  {
    const Terminal copy = pair.child;
    // Saving the attributes does not make this value an owner either: the descriptor must still be
    // open when the block ends.
    const Terminal wrapped(fd, true);
  }
  EXPECT_TRUE(isOpen(fd));
  const Terminal copy = pair.child;
  copy.close();
  EXPECT_FALSE(isOpen(fd));
  EXPECT_THROW(pair.child.close(), std::system_error) << "copies share the one descriptor";
  pair.parent.close();
}

// Puts the three standard descriptors on the given ones for the life of the
// value and puts the originals back afterwards.
class StandardDescriptorsSwap {
 public:
  // The targets should lie above 2, because a standard descriptor given as a target could already
  // be replaced when its turn comes.
  StandardDescriptorsSwap(int in, int out, int err) {
    const int targets[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
      // The original is duplicated before dup2 overwrites it, since it could not be brought back
      // otherwise.
      saved_[fd] = ::dup(fd);
      ::dup2(targets[fd], fd);
    }
  }
  ~StandardDescriptorsSwap() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }

 private:
  int saved_[3];
};

TEST(TerminalCurrent, PicksTheFirstTerminalOfErrorOutputInput) {
  PtyPair pty;
  const int tty = pty.child().handle().fileDescriptor();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  struct Case {
    const char* name;
    int in, out, err;
    int expected;  // -1: notAPty
  };
  // The search goes from 2 to 1 to 0. With only error output redirected, 2 is no terminal and 1 is
  // chosen; with all three redirected nothing is left.
  const Case cases[] = {
      {"all terminals", tty, tty, tty, 2},
      {"error redirected", tty, tty, null, 1},
      {"only input", tty, null, null, 0},
      {"all redirected", null, null, null, -1},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a missing choice cannot pass for a right one.
    int chosen = -2;
    bool notAPty = false;
    {
      // The swap ends with this block, before the checks below, so that their failure messages go
      // to the real output.
      StandardDescriptorsSwap swap(c.in, c.out, c.err);
      try {
        const Terminal current = Terminal::current();
        chosen = current.handle().fileDescriptor();
        // A terminal without saved attributes is noted as -3 and fails later, because a message
        // printed now would go to the swapped output.
        if (!current.initState()) chosen = -3;
      } catch (const Terminal::Error&) {
        notAPty = true;
      }
    }
    if (c.expected < 0) {
      EXPECT_TRUE(notAPty) << c.name;
    } else {
      EXPECT_EQ(chosen, c.expected) << c.name;
    }
  }
  ::close(null);
}
