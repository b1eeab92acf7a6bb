// ProcessIO watched from outside: the driver program attaches its own
// standard streams, which the test chose (pipes, a socket, a pseudo-terminal,
// a tmux pane), to a fake process of the fake API server that echoes its
// input, and the test types, signals, resizes and reads as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "TmuxSession.h"
#include "VantrelOS/Command.h"

using namespace clienttests;
using namespace std::chrono_literals;
using testsupport::FakeReply;
using VantrelOS::UniqueDescriptor;

namespace {

const std::string driverPath = PROCESS_IO_DRIVER_PATH;

// What the driver wrote to its report file: key=value lines.
std::map<std::string, std::string> readReport(const std::filesystem::path& path) {
  std::map<std::string, std::string> report;
  std::istringstream lines(testsupport::readFile(path));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

// The driver started on the given standard input and output; its standard
// error (its log) goes to a file shown when a test fails.
class Driver {
 public:
  Driver(std::vector<std::string> flags, int input, int output)
      : command_(driverPath, std::move(flags), VantrelOS::Command::currentEnvironment()) {
    command_.arguments.push_back((directory_ / "report").string());
    log_.reset(::open((directory_ / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    command_.stdin = VantrelOS::FileHandle(input, false);
    command_.stdout = VantrelOS::FileHandle(output, false);
    command_.stderr = VantrelOS::FileHandle(log_.get(), false);
    command_.start();
  }
  ~Driver() {
    if (!waited_) {
      command_.kill(SIGKILL);
      command_.wait();
    }
  }

  std::int32_t wait() {
    waited_ = true;
    return command_.wait();
  }
  void signal(int number) { ASSERT_EQ(command_.kill(number), 0); }
  std::map<std::string, std::string> report() const { return readReport(directory_ / "report"); }
  std::string log() const { return testsupport::readFile(directory_ / "log"); }

 private:
  testsupport::TemporaryDirectory directory_;
  UniqueDescriptor log_;
  VantrelOS::Command command_;
  bool waited_ = false;
};

// Reads until `expected` has arrived, the end of input, or 20 seconds
// without anything new; returns all that was read.
std::string readUntil(int fd, const std::string& expected) {
  std::string text;
  while (text.size() < expected.size() ||
         text.compare(text.size() - expected.size(), expected.size(), expected)) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 20'000) <= 0) break;
    char buffer[65536];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t count = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    const ssize_t written =
        count < 0 && errno == ENOTSOCK ? ::write(fd, text.data() + done, text.size() - done) : count;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// Bytes that show where a piece went missing or came twice.
std::string pattern(std::size_t size) {
  std::string text;
  for (std::size_t index = 0; text.size() < size; ++index) text += std::to_string(index) + ",";
  text.resize(size);
  return text;
}

class ProcessIOAttachTest : public APIServerTest {
 protected:
  // The requests of one route, once there are at least `count` of them.
  std::vector<testsupport::RecordedRequest> requestsOf(const std::string& route, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<testsupport::RecordedRequest> matching;
      for (auto& request : server_.requests())
        if (request.route == route) matching.push_back(std::move(request));
      if (matching.size() >= count || std::chrono::steady_clock::now() > deadline) return matching;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(ProcessIOAttachTest, WithoutATerminalSignalsAreForwardedAndInputIsCopiedAsItComes) {
  struct SignalCase {
    int number;
    const char* sent;  // Linux's numbers, whatever the host's names
  };
  const SignalCase signals[] = {
      {SIGINT, "2"}, {SIGTERM, "15"}, {SIGUSR1, "10"}, {SIGUSR2, "12"}, {SIGWINCH, "28"}};
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  // The first forward fails: it is logged, and the others still go.
  server_.answer("containerKill", FakeReply::error("notFound", "no such process"));
  for (std::size_t count = 1; count < std::size(signals); ++count)
    server_.answer("containerKill", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 3).afterProcessEnds());
  server_.start();

  Pipe input;
  Pipe output;
  Driver driver({"--interactive"}, input.readEnd.get(), output.writeEnd.get());
  input.readEnd.reset();
  output.writeEnd.reset();
  ASSERT_EQ(requestsOf("containerStartProcess").size(), 1u) << driver.log();

  for (std::size_t index = 0; index < std::size(signals); ++index) {
    SCOPED_TRACE(signals[index].sent);
    driver.signal(signals[index].number);
    const auto kills = requestsOf("containerKill", index + 1);
    ASSERT_EQ(kills.size(), index + 1) << driver.log();
    EXPECT_EQ(kills[index].text("signal"), signals[index].sent);
  }

  // A few bytes, then nothing for a while: they go through at once.
  writeAll(input.writeEnd.get(), "abc");
  EXPECT_EQ(readUntil(output.readEnd.get(), "abc"), "abc");
  // Several pages at once, then the end of input.
  const std::string pages = pattern(3 * static_cast<std::size_t>(::getpagesize()) + 7);
  writeAll(input.writeEnd.get(), pages);
  EXPECT_EQ(readUntil(output.readEnd.get(), pages), pages);
  input.writeEnd.reset();

  EXPECT_EQ(driver.wait(), 3) << driver.log();
  const auto report = driver.report();
  EXPECT_EQ(report.at("status"), "3");
  EXPECT_EQ(report.at("flags-after"), report.at("flags-before"));
  const std::string log = driver.log();
  EXPECT_NE(log.find("failed to send signal error=notFound: \"no such process\" signal=2"), std::string::npos)
      << log;
  const auto bootstrap = requestsOf("containerBootstrap").at(0);
  for (const char* key : {"stdin", "stdout", "stderr"}) EXPECT_EQ(bootstrap.type(key), "fd") << key;
}

TEST_F(ProcessIOAttachTest, InputAndOutputOnOneOpenFileGetBothTheirFlagsAndEveryByteBack) {
  // Like a terminal's descriptors 0 and 1, one socket end is both standard
  // input and output, so making input non-blocking makes output so too. A
  // small send buffer has the output's writes find it full again and again.
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 0).afterProcessEnds());
  server_.start();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueDescriptor ours(ends[0]);
  UniqueDescriptor theirs(ends[1]);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  Driver driver({"--interactive"}, theirs.get(), theirs.get());
  theirs.reset();
  const std::string sent = pattern(1 << 20);
  std::jthread writer([&] {
    writeAll(ours.get(), sent);
    ::shutdown(ours.get(), SHUT_WR);
  });
  const std::string received = readUntil(ours.get(), sent);
  if (received != sent) driver.signal(SIGKILL);  // frees a writer stuck on a full socket
  writer.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the output came back changed";

  EXPECT_EQ(driver.wait(), 0) << driver.log();
  const auto report = driver.report();
  EXPECT_EQ(std::stoi(report.at("flags-before")) & O_NONBLOCK, 0);
  EXPECT_EQ(report.at("flags-after"), report.at("flags-before")) << "the open file was left non-blocking";
}

TEST_F(ProcessIOAttachTest, AHostOutputWithoutReaderDoesNotEndTheHost) {
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  server_.answer("containerWait", FakeReply().int64("exitCode", 3).afterProcessEnds());
  server_.start();
  Pipe input;
  Pipe output;
  output.readEnd.reset();  // as `... | head -1` after head has gone
  Driver driver({"--interactive"}, input.readEnd.get(), output.writeEnd.get());
  input.readEnd.reset();
  output.writeEnd.reset();
  ASSERT_EQ(requestsOf("containerStartProcess").size(), 1u) << driver.log();
  // Echoed, this reaches the host's output, which has no reader; EOT then
  // ends the process.
  writeAll(input.writeEnd.get(), "abc");
  writeAll(input.writeEnd.get(), "\x04");
  EXPECT_EQ(driver.wait(), 3) << "not the process's status (141 is SIGPIPE)\n" << driver.log();
}

TEST_F(ProcessIOAttachTest, ADetachedProcessGetsOnlyInputAndTheTerminalIsLeftAsItWas) {
  struct Case {
    const char* name;
    bool terminal;
  };
  const Case cases[] = {{"a terminal", true}, {"a pipe", false}};
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    server_.answer("containerBootstrap", FakeReply());
    server_.answer("containerStartProcess", FakeReply());
  }
  server_.start();
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.name);
    UniqueDescriptor keep;
    UniqueDescriptor input;
    if (c.terminal) {
      int parent = -1;
      int child = -1;
      ASSERT_EQ(::openpty(&parent, &child, nullptr, nullptr, nullptr), 0);
      keep.reset(parent);
      input.reset(child);
    } else {
      Pipe pipe;
      keep = std::move(pipe.writeEnd);
      input = std::move(pipe.readEnd);
    }
    termios before{};
    if (c.terminal) {
      ASSERT_EQ(::tcgetattr(input.get(), &before), 0);
    }
    UniqueDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<std::string> flags{"--interactive", "--detach"};
    if (c.terminal) flags.push_back("--tty");
    Driver driver(flags, input.get(), devNull.get());

    EXPECT_EQ(driver.wait(), 0) << driver.log();
    const auto report = driver.report();
    EXPECT_EQ(report.at("status"), "0");
    EXPECT_EQ(report.at("flags-after"), report.at("flags-before"));
    if (c.terminal) {
      termios after{};
      ASSERT_EQ(::tcgetattr(input.get(), &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      EXPECT_EQ(after.c_oflag, before.c_oflag);
      EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    }
    const auto bootstraps = requestsOf("containerBootstrap", index + 1);
    ASSERT_EQ(bootstraps.size(), index + 1);
    EXPECT_EQ(bootstraps[index].type("stdin"), "fd");
    EXPECT_FALSE(bootstraps[index].has("stdout"));
    EXPECT_FALSE(bootstraps[index].has("stderr"));
    EXPECT_EQ(requestsOf("containerStartProcess", index + 1).size(), index + 1);
  }
}

TEST_F(ProcessIOAttachTest, AnInteractiveSessionOnARealTerminal) {
  NARVO_REQUIRE_PROGRAM("tmux");
  server_.answer("containerBootstrap", FakeReply().echoProcess());
  server_.answer("containerStartProcess", FakeReply());
  // The size at the start, a failed send for the first change, the second change.
  server_.answer("containerResize", FakeReply());
  server_.answer("containerResize", FakeReply::error("internalError", "resize refused"));
  server_.answer("containerResize", FakeReply());
  server_.answer("containerKill", FakeReply());  // recorded, should one arrive
  server_.answer("containerWait", FakeReply().int64("exitCode", 3).afterProcessEnds());
  server_.start();

  testsupport::TemporaryDirectory directory;
  const auto at = [&directory](const char* name) { return "'" + (directory / name).string() + "'"; };
  // The pane's shell notes the terminal's settings and standard input's
  // flags before and after the attached command, then stays.
  const std::string script = "stty -a > " + at("stty-before") + "; grep ^flags: /proc/self/fdinfo/0 > " +
                             at("flags-before") + "; XDG_RUNTIME_DIR='" + runtime_.path().string() + "' '" +
                             driverPath + "' --tty --interactive " + at("report") + " 2> " + at("log") +
                             "; echo \"exit=$?\"; stty -a > " + at("stty-after") +
                             "; grep ^flags: /proc/self/fdinfo/0 > " + at("flags-after") + "; echo done > " +
                             at("done") + "; exec sleep 600";
  testsupport::TmuxSession session(120, 30, script);
  ASSERT_TRUE(session.started()) << session.error();
  const auto log = [&directory] { return testsupport::readFile(directory / "log"); };

  // Attached: the first resize request carries the pane's size.
  const auto firstResize = requestsOf("containerResize");
  ASSERT_EQ(firstResize.size(), 1u) << session.screenText();
  EXPECT_EQ(firstResize[0].text("width"), session.display("#{pane_width}"));
  EXPECT_EQ(firstResize[0].text("height"), session.display("#{pane_height}"));
  const auto bootstrap = requestsOf("containerBootstrap").at(0);
  EXPECT_EQ(bootstrap.type("stdin"), "fd");
  EXPECT_EQ(bootstrap.type("stdout"), "fd");
  EXPECT_FALSE(bootstrap.has("stderr")) << "a terminal has no separate error stream";

  // The terminal is raw: no line editing, no local echo.
  const auto settings =
      testsupport::runCommand({"stty", "-a", "-F", session.display("#{pane_tty}")}).standardOutput;
  EXPECT_NE(settings.find("-icanon"), std::string::npos) << settings;
  EXPECT_NE(settings.find("-echo "), std::string::npos) << settings;

  // SIGINT neither reaches the process nor ends the host.
  const auto report = readReport(directory / "report");
  ASSERT_TRUE(report.contains("pid")) << log();
  ASSERT_EQ(::kill(std::stoi(report.at("pid")), SIGINT), 0);

  // Typed without a newline, the text comes back once: from the process.
  session.tmux({"send-keys", "-t", session.name(), "-l", "hello"});
  EXPECT_TRUE(session.waitFor([](const testsupport::TmuxSession& s) {
    const auto screen = s.screenText();
    const auto first = screen.find("hello");
    return first != std::string::npos && screen.find("hello", first + 1) == std::string::npos;
  })) << session.screenText();

  // A window change becomes a resize request with the new size; one that
  // fails is logged, and the next change is sent all the same.
  session.tmux({"resize-window", "-t", session.name(), "-x", "100", "-y", "20"});
  ASSERT_EQ(requestsOf("containerResize", 2).size(), 2u) << log();
  EXPECT_TRUE(session.waitFor([&log](const auto&) {
    return log().find("failed to send terminal resize event error=internalError: \"resize refused\"") !=
           std::string::npos;
  })) << log();
  session.tmux({"resize-window", "-t", session.name(), "-x", "90", "-y", "25"});
  const auto resizes = requestsOf("containerResize", 3);
  ASSERT_EQ(resizes.size(), 3u) << log();
  EXPECT_EQ(resizes[1].text("width"), "100");
  EXPECT_EQ(resizes[2].text("width"), "90");
  EXPECT_EQ(resizes[2].text("height"), session.display("#{pane_height}"));

  // Ctrl-D ends the echo; the command ends with the process's status.
  session.tmux({"send-keys", "-t", session.name(), "C-d"});
  ASSERT_TRUE(session.waitFor([&directory](const auto&) {
    return std::filesystem::exists(directory / "done");
  })) << session.screenText()
      << log();
  EXPECT_TRUE(session.waitFor([](const auto& s) {
    return s.screenText().find("exit=3") != std::string::npos;
  })) << session.screenText();
  EXPECT_EQ(readReport(directory / "report").at("status"), "3");

  // Nothing of the session outlives it. (The first line of `stty -a` is the
  // size, changed above.)
  const auto settingsIn = [&directory](const char* name) {
    const std::string all = testsupport::readFile(directory / name);
    return all.substr(all.find('\n') + 1);
  };
  const auto sttyAfter = settingsIn("stty-after");
  EXPECT_EQ(sttyAfter, settingsIn("stty-before"));
  EXPECT_EQ(sttyAfter.find("-icanon"), std::string::npos) << "not back to cooked mode:\n" << sttyAfter;
  EXPECT_EQ(testsupport::readFile(directory / "flags-after"),
            testsupport::readFile(directory / "flags-before"));
  EXPECT_TRUE(requestsOf("containerKill", 0).empty()) << "a signal was forwarded past the terminal";
}

}  // namespace
