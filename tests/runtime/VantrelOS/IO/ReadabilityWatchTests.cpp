/*
 * Drives ReadabilityWatch with pipes and a regular file and checks when its handlers run. Handlers
 * work on the watch's thread and record what they see in a Seen, while the test thread waits on
 * that Seen for a condition instead of sleeping. A handler returns true to be called again and
 * false to end the watch. In each test the pipes and the Seen are declared before the watch, so
 * they outlive it and the references held by its handlers stay valid.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "TestSupport.h"
#include "VantrelOS/ReadabilityWatch.h"
#include "VantrelOS/UniqueDescriptor.h"

using VantrelOS::ReadabilityWatch;
using VantrelOS::UniqueDescriptor;
using namespace std::chrono_literals;

namespace {

// Owns both ends of a pipe; a test resets one end to play a writer that has finished or a reader
// that has gone.
struct Pipe {
  UniqueDescriptor readEnd;
  UniqueDescriptor writeEnd;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
};

// What the watch's thread has seen, waited for with a generous bound.
class Seen {
 public:
  // The change runs with the mutex held, so it must not call back into this object: the mutex is
  // not recursive and the thread would deadlock.
  void update(const std::function<void(std::string& text, int& cancels)>& change) {
    std::lock_guard lock(mutex_);
    change(text_, cancels_);
    changed_.notify_all();
  }
  void append(const char* bytes, ssize_t count) {
    update([&](std::string& text, int&) { text.append(bytes, static_cast<std::size_t>(count)); });
  }
  void cancelled() {
    update([](std::string&, int& cancels) { ++cancels; });
  }
  bool waitFor(const std::function<bool(const std::string& text, int cancels)>& done) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait and after each wakeup, so an update made
    // earlier is not missed. On timeout the result is whatever the condition gives then.
    return changed_.wait_for(lock, 20s, [&] { return done(text_, cancels_); });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int cancels_ = 0;
};

void write(int fd, const std::string& text) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A handler that reads at most `chunk` bytes per call and stops at the end.
ReadabilityWatch::Handler reader(int fd, Seen& seen, std::size_t chunk = 4096) {
  return [fd, &seen, chunk] {
    char buffer[4096];
    // A count of 0 is the end of input and -1 an error; both make the handler return false.
    const ssize_t count = ::read(fd, buffer, std::min(chunk, sizeof buffer));
    if (count > 0) seen.append(buffer, count);
    return count > 0;
  };
}

}  // namespace

TEST(ReadabilityWatch, CallsTheHandlerForEachArrivalAndCancelsOnceAtTheEnd) {
  Pipe pipe;
  Seen seen;
  ReadabilityWatch watch(pipe.readEnd.get(), reader(pipe.readEnd.get(), seen), [&seen] { seen.cancelled(); });
  write(pipe.writeEnd.get(), "one ");
  // Waiting here keeps the two writes apart; otherwise a single read could take both.
  ASSERT_TRUE(seen.waitFor([](const std::string& text, int) { return text == "one "; }));
  write(pipe.writeEnd.get(), "two");
  // With the only write end closed, a read returns 0 once "two" has been taken, which ends the
  // watch.
  pipe.writeEnd.reset();
  ASSERT_TRUE(seen.waitFor([](const std::string&, int cancels) { return cancels > 0; }));
  EXPECT_EQ(seen.text(), "one two");
  watch.stop();  // after the end: nothing more to do
  EXPECT_TRUE(seen.waitFor([](const std::string&, int cancels) { return cancels == 1; }));
}

TEST(ReadabilityWatch, InputLeftUnreadCallsAgainAtOnce) {
  Pipe pipe;
  Seen seen;
  // With one byte per call, the single write of six bytes needs six calls, five of them with no
  // new arrival.
  ReadabilityWatch watch(pipe.readEnd.get(), reader(pipe.readEnd.get(), seen, 1));
  write(pipe.writeEnd.get(), "abcdef");
  EXPECT_TRUE(seen.waitFor([](const std::string& text, int) { return text == "abcdef"; }))
      << "seen: " << seen.text();
}

TEST(ReadabilityWatch, StopFromAnotherThreadEndsTheCallsAndRunsTheCancelHandler) {
  Pipe pipe;
  Seen seen;
  ReadabilityWatch watch(pipe.readEnd.get(), reader(pipe.readEnd.get(), seen), [&seen] { seen.cancelled(); });
  write(pipe.writeEnd.get(), "before");
  ASSERT_TRUE(seen.waitFor([](const std::string& text, int) { return text == "before"; }));
  watch.stop();
  // The cancel must be seen before the next write, or the handler could still take those bytes.
  ASSERT_TRUE(seen.waitFor([](const std::string&, int cancels) { return cancels == 1; }));
  // The watch's thread is done: what arrives now stays for whoever reads next.
  write(pipe.writeEnd.get(), "after");
  char buffer[16];
  EXPECT_EQ(::read(pipe.readEnd.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(seen.text(), "before");
}

TEST(ReadabilityWatch, ARegularFileIsReadableToItsEnd) {
  testsupport::TemporaryDirectory directory;
  const std::string content = testsupport::repeated("0123456789", 2000);
  testsupport::writeFile(directory / "input", content);
  // Unlike a pipe, a regular file cannot be added to epoll on Linux, which refuses it with EPERM.
  UniqueDescriptor file(::open((directory / "input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  Seen seen;
  ReadabilityWatch watch(file.get(), reader(file.get(), seen), [&seen] { seen.cancelled(); });
  ASSERT_TRUE(seen.waitFor([](const std::string&, int cancels) { return cancels == 1; }));
  EXPECT_EQ(seen.text(), content);
}

TEST(ReadabilityWatch, AHandlerWritingToAGoneReaderGetsEPIPEAndTheProcessLivesOn) {
  Pipe input;
  Pipe output;
  // With no reader left, a write raises SIGPIPE, which by default kills the process, and returns
  // EPIPE only if the signal is ignored, blocked or handled.
  output.readEnd.reset();
  Seen seen;
  ReadabilityWatch watch(input.readEnd.get(), [&] {
    char byte;
    (void)::read(input.readEnd.get(), &byte, 1);
    const bool failed = ::write(output.writeEnd.get(), &byte, 1) < 0;
    seen.update([&](std::string& text, int&) { text = failed ? std::to_string(errno) : "written"; });
    return false;
  });
  write(input.writeEnd.get(), "x");
  EXPECT_TRUE(seen.waitFor([](const std::string& text, int) { return !text.empty(); }));
  EXPECT_EQ(seen.text(), std::to_string(EPIPE));
}

TEST(ReadabilityWatch, AHandlerBlockedInAWriteHoldsUpNoOtherWatch) {
  Pipe blockedInput;
  Pipe full;  // nobody reads it, so a large write blocks
  Pipe otherInput;
  Seen blocked;
  Seen other;
  ReadabilityWatch stuck(blockedInput.readEnd.get(), [&] {
    blocked.update([](std::string& text, int&) { text = "writing"; });
    // One mebibyte is far more than a Linux pipe holds by default (64 KiB), so the write cannot
    // finish unread.
    const std::string large(1 << 20, 'x');
    (void)::write(full.writeEnd.get(), large.data(), large.size());
    blocked.update([](std::string& text, int&) { text = "done"; });
    return false;
  });
  ReadabilityWatch served(otherInput.readEnd.get(), reader(otherInput.readEnd.get(), other));
  write(blockedInput.writeEnd.get(), "go");
  // The second pipe is fed only after the first handler has reached its write, so the two really
  // overlap.
  ASSERT_TRUE(blocked.waitFor([](const std::string& text, int) { return text == "writing"; }));
  write(otherInput.writeEnd.get(), "still served");
  EXPECT_TRUE(other.waitFor([](const std::string& text, int) { return text == "still served"; }));
  full.readEnd.reset();  // ends the blocked write (EPIPE)
  EXPECT_TRUE(blocked.waitFor([](const std::string& text, int) { return text == "done"; }));
}
