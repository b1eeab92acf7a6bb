/*
 * Tests the prompts for user name and password by swapping the process's standard streams for
 * pipes or a pseudo-terminal. The input is prepared first, the streams are redirected just for the
 * call, and the results are checked once the real streams are back, so that test messages do not
 * end up in the captured output. The user name may come from a pipe, but the password needs a
 * terminal, whose echo must be off while typing and on again afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "VantrelOCI/Client/KeychainHelper.h"
#include "VantrelOS/Terminal.h"

using VantrelOCI::KeychainHelper;

namespace {

// Points standard input, output and error at other descriptors for the
// lifetime of the value.
class RedirectedStandardStreams {
 public:
  // Flushes first, so that text buffered earlier still goes to the old streams. All three
  // descriptors are saved before any is replaced.
  RedirectedStandardStreams(int input, int output, int error) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(error, 2);
  }
  // Puts the saved descriptors back and closes the copies. This runs on an exception as well, so a
  // throwing prompt cannot leave the streams redirected.
  ~RedirectedStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }

 private:
  int saved_[3];
};

// Owns both ends and closes them at the end of its scope. The write end can be closed early, which
// is how a reader gets to see the end of input.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  // May be called repeatedly: the -1 keeps the destructor from closing the same descriptor again.
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Meant for short texts that fit in the pipe's buffer, since nobody is reading yet while this
  // writes.
  void put(const std::string& text) const {
    EXPECT_EQ(::write(write, text.data(), text.size()), ssize_t(text.size()));
  }
  // Whatever is there now, without waiting.
  std::string drain() const {
    std::string out;
    char buffer[4096];
    while (::poll(std::array<pollfd, 1>{pollfd{read, POLLIN, 0}}.data(), 1, 0) == 1) {
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      // Poll also reports a pipe whose writer is gone; the read then gives 0 and ends the loop.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// The answer is the first line without its line ending, "\r\n" included, and spaces are kept. A
// blank line is an empty answer, whereas input that ends before any character is invalidInput.
TEST(Prompt, UserName) {
  const struct {
    std::string input;
    std::optional<std::string> answer;  // none: invalidInput
  } cases[] = {
      {"alice\nrest of input\n", "alice"}, {"bob\r\n", "bob"},           {"\n", ""},
      {" spaced out \n", " spaced out "},  {"no newline", "no newline"}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Pipe input, output;
    input.put(c.input);
    // Without this, the rows that lack a line break would leave the prompt waiting for more.
    input.closeWrite();
    std::optional<std::string> answer;
    bool invalidInput = false;
    {
      RedirectedStandardStreams streams(input.read, output.write, output.write);
      try {
        answer = KeychainHelper::userPrompt("registry.test");
      } catch (const KeychainHelper::Error& error) {
        invalidInput = error.value() == KeychainHelper::Error::Case::invalidInput;
      }
    }
    EXPECT_EQ(output.drain(), "Provide registry username registry.test: ");
    EXPECT_EQ(answer, c.answer) << c.input;
    EXPECT_EQ(invalidInput, !c.answer.has_value()) << c.input;
  }
}

TEST(Prompt, PasswordNeedsATerminal) {
  Pipe input, output;
  // The line is ready in the pipe, so the refusal must come from the missing terminal and not from
  // missing input. The prompt text is printed before that refusal.
  input.put("secret\n");
  bool refused = false;
  {
    RedirectedStandardStreams streams(input.read, output.write, output.write);
    try {
      KeychainHelper::passwordPrompt();
    } catch (const VantrelOS::Terminal::Error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  input.closeWrite();
  EXPECT_EQ(output.drain(), "Provide registry password: ");
  EXPECT_EQ(input.drain(), "secret\n");  // nothing was read
}

// A failed tcgetattr leaves the zeroed attributes, which read as echo off.
bool echoIsOn(int fd) {
  termios attributes{};
  ::tcgetattr(fd, &attributes);
  return (attributes.c_lflag & ECHO) != 0;
}

TEST(Prompt, PasswordIsReadWithoutEcho) {
  const struct {
    std::string typed;
    std::optional<std::string> password;  // none: end of input
  } cases[] = {
      {"hunter2\n", "hunter2"}, {"\x04", std::nullopt},  // end of input at the start of a line
  };
  for (const auto& c : cases) {
    auto pair = VantrelOS::Terminal::create();
    const int parent = pair.parent.handle().fileDescriptor();
    const int child = pair.child.handle().fileDescriptor();
    // The typist waits for echo to go off, which means something only if it was on at the start.
    ASSERT_TRUE(echoIsOn(child));
    Pipe output;

    // Types only once echo is off, as a person at the keyboard would after
    // seeing the prompt; typing earlier would be echoed by the terminal.
    std::jthread typist([&](std::stop_token stop) {
      // After the deadline it types anyway, so a prompt that never turns echo off still gets its
      // input and the test can fail instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (echoIsOn(child) && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      [[maybe_unused]] const auto written = ::write(parent, c.typed.data(), c.typed.size());
    });

    std::optional<std::string> password;
    bool invalidInput = false;
    {
      // Input and error are the terminal, output is the pipe, so the prompt text can be checked
      // apart from what the terminal shows.
      RedirectedStandardStreams streams(child, output.write, child);
      try {
        password = KeychainHelper::passwordPrompt();
      } catch (const KeychainHelper::Error& error) {
        invalidInput = error.value() == KeychainHelper::Error::Case::invalidInput;
      }
    }
    typist.join();

    EXPECT_EQ(password, c.password);
    EXPECT_EQ(invalidInput, !c.password.has_value());
    EXPECT_TRUE(echoIsOn(child)) << "echo was not restored";
    EXPECT_EQ(output.drain(), "Provide registry password: ");
    // What the terminal showed: the typed password must not be among it.
    std::string shown;
    char buffer[256];
    // The parent side receives what the terminal would display, including any echoed typing.
    while (::poll(std::array<pollfd, 1>{pollfd{parent, POLLIN, 0}}.data(), 1, 0) == 1) {
      const ssize_t n = ::read(parent, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    if (c.password) {
      EXPECT_EQ(shown.find(*c.password), std::string::npos) << "shown: " << shown;
    }
    ::close(child);
    ::close(parent);
  }
}

}  // namespace
