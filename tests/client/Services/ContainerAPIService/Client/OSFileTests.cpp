/*
 * Drives OSFile's read, write and makeNonBlocking on real pipes, a pseudo-terminal and a file.
 * Reads and writes return an outcome together with the number of bytes moved, and the cases check
 * both, since bytes may have moved before the stop. OSFile takes a bare descriptor number, so the
 * tests keep the owning UniqueDescriptor alive around it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "Services/ContainerAPIService/Client/OSFile.h"

using namespace ContainerAPIClient;
using Action = OSFile::IOAction;
using clienttests::Pipe;
using VantrelOS::UniqueDescriptor;

namespace {

// The descriptor a case reads or writes, with whatever keeps its peer as
// the case needs it.
struct Scenario {
  UniqueDescriptor fd;
  // Peers that must stay open during the case; they close with the scenario. A pipe whose writer
  // closed early would report end of input instead of having nothing more for now.
  std::vector<UniqueDescriptor> keep;
};

// The text is written before anyone reads, so it must fit into the pipe's buffer or the write
// would block. With writerOpen false, the write end closes when this function returns, and the
// reader finds the bytes followed by end of input.
Scenario pipeHolding(const std::string& text, bool writerOpen, bool nonBlocking) {
  Pipe pipe;
  EXPECT_EQ(::write(pipe.writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (nonBlocking) OSFile(pipe.readEnd.get()).makeNonBlocking();
  Scenario scenario{std::move(pipe.readEnd), {}};
  if (writerOpen) scenario.keep.push_back(std::move(pipe.writeEnd));
  return scenario;
}

struct ReadCase {
  const char* name;
  // A function rather than a finished scenario, so descriptors are opened when the case's turn
  // comes and closed before the next.
  std::function<Scenario()> make;
  std::size_t bufferSize;
  Action outcome;
  std::size_t count;
};

}  // namespace

TEST(OSFile, ReadsFillTheBufferAndSayWhyTheyStopped) {
  const ReadCase cases[] = {
      {"a full buffer", [] { return pipeHolding("0123456789", true, false); }, 4, Action::success(), 4},
      {"end of input after bytes", [] { return pipeHolding("abc", false, false); }, 16, Action::eof(), 3},
      {"nothing more for now after bytes (EAGAIN)", [] { return pipeHolding("abc", true, true); }, 16,
       Action::again(), 3},
      {"EIO: a terminal's controlling side once the terminal side is gone",
       [] {
         int parent = -1;
         int child = -1;
         // With the child side closed, Linux answers a read on the parent side with EIO. The
         // expected outcome is again with no bytes, not an error.
         EXPECT_EQ(::openpty(&parent, &child, nullptr, nullptr, nullptr), 0);
         ::close(child);
         return Scenario{UniqueDescriptor(parent), {}};
       },
       16, Action::again(), 0},
      {"any other failure carries its errno (EBADF: a write-only end)",
       [] {
         // The read end closes on return, but the failure comes from reading a descriptor opened
         // for writing.
         Pipe pipe;
         return Scenario{std::move(pipe.writeEnd), {}};
       },
       16, Action::error(EBADF), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scenario scenario = c.make();
    std::vector<std::uint8_t> buffer(c.bufferSize);
    const auto [outcome, count] = OSFile(scenario.fd.get()).read(buffer);
    EXPECT_TRUE(outcome == c.outcome)
        << "kind " << static_cast<int>(outcome.kind()) << ", errno " << outcome.errnoValue();
    EXPECT_EQ(count, c.count);
  }
}

TEST(OSFile, WritesPushTheWholeChunkOrSayWhyNot) {
  // One mebibyte, far more than a Linux pipe holds by default, so a non-blocking write of it must
  // stop partway.
  const std::vector<std::uint8_t> chunk(1 << 20, 'x');
  {
    SCOPED_TRACE("all written");
    Pipe pipe;
    // 100 bytes fit into the empty pipe, so this blocking write returns although nobody reads.
    const auto [outcome, count] = OSFile(pipe.writeEnd.get()).write(std::span(chunk).first(100));
    EXPECT_TRUE(outcome == Action::success());
    EXPECT_EQ(count, 100u);
  }
  {
    SCOPED_TRACE("a full non-blocking pipe: the part written, then again");
    Pipe pipe;
    OSFile(pipe.writeEnd.get()).makeNonBlocking();
    const auto [outcome, count] = OSFile(pipe.writeEnd.get()).write(chunk);
    EXPECT_TRUE(outcome == Action::again());
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, chunk.size());
  }
  {
    SCOPED_TRACE("no reader left: brokenPipe");
    Pipe pipe;
    pipe.readEnd.reset();
    // SIGPIPE goes to the writing thread; blocked there it ends nothing and
    // is dropped with the thread.
    std::jthread([&] {
      // The unnamed thread is joined at the end of this statement, so the pipe and chunk it
      // captures by reference outlive it.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      const auto [outcome, count] = OSFile(pipe.writeEnd.get()).write(chunk);
      EXPECT_TRUE(outcome == Action::brokenPipe());
      EXPECT_EQ(count, 0u);
    });
  }
}

TEST(OSFile, MakeNonBlockingAddsToTheFlagsAndReportsFailures) {
  testsupport::TemporaryDirectory directory;
  UniqueDescriptor file(::open((directory / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  const OSFile osFile(file.get());
  osFile.makeNonBlocking();
  // O_APPEND must survive, which shows that the new flag is added to the old ones instead of
  // replacing them. The mask hides further flags the system may report.
  EXPECT_EQ(osFile.flags() & (O_APPEND | O_NONBLOCK | O_ACCMODE), O_APPEND | O_NONBLOCK | O_WRONLY);

  // release gives up ownership, so the descriptor is closed once by hand and not again by the
  // UniqueDescriptor.
  const OSFile closed(file.release());
  ::close(closed.fd);
  try {
    closed.makeNonBlocking();
    ADD_FAILURE() << "no error for a closed descriptor";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EBADF, std::generic_category()));
  }
}
