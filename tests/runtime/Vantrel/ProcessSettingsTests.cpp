/*
 * Checks how the settings of a Linux process are built, turned into their OCI form and tied to a
 * terminal. Some tests fill a LinuxProcessConfiguration by default, through the full constructor
 * or from an image config, then read its fields or the result of toOCI. Others pin the values it
 * is made of, resource limits and capability sets. The last two open a real terminal pair: the
 * parent end goes to the code under test, and the test plays the other side on the child end.
 * Reads from a stream there go through nextChunk, which asks for a stop when nothing arrives in
 * time.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "Vantrel/IO/TerminalIO.h"
#include "Vantrel/LinuxProcessConfiguration.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/Terminal.h"

namespace {

using Vantrel::LinuxCapabilities;
using Vantrel::LinuxProcessConfiguration;
using Vantrel::LinuxRLimit;
using VantrelOS::CapabilityName;

// Compared as a whole vector, so the order counts as well as the names: toOCI has to list the
// defaults in exactly this sequence.
const std::vector<std::string> defaultCapabilityNames = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
    "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
    "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
    "CAP_KILL",    "CAP_AUDIT_WRITE"};

TEST(ProcessSettings, DefaultsTurnIntoAPlainRootProcess) {
  const LinuxProcessConfiguration configuration;
  EXPECT_EQ(configuration.environmentVariables,
            std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  // The literal above pins the text and this line ties defaultPath to it, so neither can change
  // alone.
  EXPECT_EQ("PATH=" + LinuxProcessConfiguration::defaultPath, configuration.environmentVariables.front());
  EXPECT_FALSE(configuration.stdin || configuration.stdout || configuration.stderr);

  const auto process = configuration.toOCI();
  EXPECT_TRUE(process.args.empty());
  EXPECT_EQ(process.cwd, "/");
  EXPECT_EQ(process.env, configuration.environmentVariables);
  EXPECT_EQ(process.user.uid, 0U);
  EXPECT_EQ(process.user.gid, 0U);
  // The umask is optional: unset is different from a umask of 0, which would be a value of its
  // own.
  EXPECT_FALSE(process.user.umask);
  EXPECT_EQ(process.user.username, "");
  EXPECT_FALSE(process.terminal);
  EXPECT_FALSE(process.noNewPrivileges);
  EXPECT_FALSE(process.consoleSize || process.oomScoreAdj);
  EXPECT_TRUE(process.rlimits.empty());
  ASSERT_TRUE(process.capabilities);
  EXPECT_EQ(process.capabilities->bounding, defaultCapabilityNames);
  EXPECT_EQ(process.capabilities->effective, defaultCapabilityNames);
  EXPECT_EQ(process.capabilities->permitted, defaultCapabilityNames);
  // These two sets are absent from the record, not present with an empty list.
  EXPECT_FALSE(process.capabilities->inheritable);
  EXPECT_FALSE(process.capabilities->ambient);
}

TEST(ProcessSettings, EverySettingReachesTheOCIRecord) {
  VantrelOCI::User user;
  user.uid = 1000;
  user.gid = 100;
  // Octal, so the number is 18 in decimal; the check below uses the same notation.
  user.umask = 022;
  user.additionalGids = {10, 20};
  user.username = "someone";
  const LinuxProcessConfiguration configuration(
      {"/bin/sh", "-c", "exit 7"}, {"A=1", "B=2"}, "/work", user,
      {LinuxRLimit(LinuxRLimit::Kind::openFiles, 1024), LinuxRLimit(LinuxRLimit::Kind::coreFileSize, 10, 5)},
      true,
      LinuxCapabilities({CapabilityName::kill}, {}, {CapabilityName::chown}, {}, {CapabilityName::netRaw}),
      true, nullptr, nullptr, nullptr);
  const auto process = configuration.toOCI();
  EXPECT_EQ(process.args, (std::vector<std::string>{"/bin/sh", "-c", "exit 7"}));
  EXPECT_EQ(process.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(process.cwd, "/work");
  EXPECT_EQ(process.user.uid, 1000U);
  EXPECT_EQ(process.user.gid, 100U);
  EXPECT_EQ(process.user.umask, 022U);
  EXPECT_EQ(process.user.additionalGids, (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(process.user.username, "someone");
  EXPECT_TRUE(process.noNewPrivileges);
  EXPECT_TRUE(process.terminal);
  ASSERT_EQ(process.rlimits.size(), 2U);
  EXPECT_EQ(process.rlimits[0].type, "RLIMIT_NOFILE");
  // A limit given one number uses it for both values, here 1024 and 1024. Given two, the hard
  // limit comes first: (10, 5) below turns into hard 10 and soft 5.
  EXPECT_EQ(process.rlimits[0].hard, 1024U);
  EXPECT_EQ(process.rlimits[0].soft, 1024U);
  EXPECT_EQ(process.rlimits[1].type, "RLIMIT_CORE");
  EXPECT_EQ(process.rlimits[1].hard, 10U);
  EXPECT_EQ(process.rlimits[1].soft, 5U);
  ASSERT_TRUE(process.capabilities);
  // Of the five lists passed in, the first, third and fifth hold one name each, and each name
  // differs, so a list that lands in the wrong set shows up. The two empty ones have to come out
  // as absent sets.
  EXPECT_EQ(process.capabilities->bounding, std::vector<std::string>{"CAP_KILL"});
  EXPECT_FALSE(process.capabilities->effective);
  EXPECT_EQ(process.capabilities->inheritable, std::vector<std::string>{"CAP_CHOWN"});
  EXPECT_FALSE(process.capabilities->permitted);
  EXPECT_EQ(process.capabilities->ambient, std::vector<std::string>{"CAP_NET_RAW"});
}

// Each case builds the configuration from an image config alone. The arguments are the entrypoint
// followed by cmd, with an unset part adding nothing: {"/bin/tini", "--"} and {"serve"} give three
// arguments, and an image with neither gives none.
TEST(ProcessSettings, FromAnImagesRunDefaults) {
  struct Case {
    const char* name;
    VantrelOCI::ImageConfig config;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string workingDirectory;
    std::string username;
  };
  VantrelOCI::ImageConfig full;
  full.entrypoint = {"/bin/tini", "--"};
  full.cmd = {"serve"};
  full.env = {"PATH=/bin", "X=1"};
  full.workingDir = "/srv";
  full.user = "1000:1000";
  full.stopSignal = "SIGINT";
  VantrelOCI::ImageConfig cmdOnly;
  cmdOnly.cmd = {"sh"};
  VantrelOCI::ImageConfig entrypointOnly;
  entrypointOnly.entrypoint = {"/init"};
  // Present but empty, where cmdOnly leaves env unset. Both have to end as an empty environment;
  // the default PATH of a plain configuration is not filled in for images.
  entrypointOnly.env = std::vector<std::string>{};
  const Case cases[] = {
      {"entrypoint then cmd", full, {"/bin/tini", "--", "serve"}, {"PATH=/bin", "X=1"}, "/srv", "1000:1000"},
      {"nothing set", {}, {}, {}, "/", ""},
      {"cmd only", cmdOnly, {"sh"}, {}, "/", ""},
      {"entrypoint only", entrypointOnly, {"/init"}, {}, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinuxProcessConfiguration configuration(c.config);
    EXPECT_EQ(configuration.arguments, c.arguments);
    EXPECT_EQ(configuration.environmentVariables, c.environment);
    EXPECT_EQ(configuration.workingDirectory, c.workingDirectory);
    // The image's user text is carried over whole as the username. Even "1000:1000" is not split
    // into numbers at this stage, so uid and gid stay 0.
    EXPECT_EQ(configuration.user.username, c.username);
    EXPECT_EQ(configuration.user.uid, 0U);
    EXPECT_EQ(configuration.user.gid, 0U);
    EXPECT_EQ(configuration.capabilities, LinuxCapabilities::defaultOCICapabilities());
    EXPECT_FALSE(configuration.terminal);
  }
}

TEST(ProcessSettings, ResourceLimitKindsByTheirLinuxNames) {
  const std::pair<LinuxRLimit::Kind, const char*> kinds[] = {
      {LinuxRLimit::Kind::addressSpace, "RLIMIT_AS"},
      {LinuxRLimit::Kind::coreFileSize, "RLIMIT_CORE"},
      {LinuxRLimit::Kind::cpuTime, "RLIMIT_CPU"},
      {LinuxRLimit::Kind::dataSize, "RLIMIT_DATA"},
      {LinuxRLimit::Kind::fileSize, "RLIMIT_FSIZE"},
      {LinuxRLimit::Kind::locks, "RLIMIT_LOCKS"},
      {LinuxRLimit::Kind::lockedMemory, "RLIMIT_MEMLOCK"},
      {LinuxRLimit::Kind::messageQueue, "RLIMIT_MSGQUEUE"},
      {LinuxRLimit::Kind::nice, "RLIMIT_NICE"},
      {LinuxRLimit::Kind::openFiles, "RLIMIT_NOFILE"},
      {LinuxRLimit::Kind::numberOfProcesses, "RLIMIT_NPROC"},
      {LinuxRLimit::Kind::residentSetSize, "RLIMIT_RSS"},
      {LinuxRLimit::Kind::realtimePriority, "RLIMIT_RTPRIO"},
      {LinuxRLimit::Kind::realtimeTimeout, "RLIMIT_RTTIME"},
      {LinuxRLimit::Kind::signalsPending, "RLIMIT_SIGPENDING"},
      {LinuxRLimit::Kind::stackSize, "RLIMIT_STACK"},
  };
  std::unordered_set<LinuxRLimit::Kind> distinct;
  for (const auto& [kind, name] : kinds) {
    // The table is walked both ways, from kind to name and from name back to an equal kind, so a
    // pair that is swapped in one direction only is caught.
    EXPECT_EQ(kind.description(), name);
    EXPECT_EQ(LinuxRLimit::Kind(name), kind);
    distinct.insert(kind);
  }
  // With 16 rows, 16 distinct entries mean that no two kinds compare equal.
  EXPECT_EQ(distinct.size(), 16U);

  // Names have to match exactly: lower case, a missing prefix, a trailing space, an empty string
  // and the bare prefix are all refused, and the message quotes the text unchanged.
  for (const std::string refused : {"rlimit_nofile", "NOFILE", "RLIMIT_NOFILE ", "", "RLIMIT_"}) {
    SCOPED_TRACE(refused);
    try {
      // The braces matter. With parentheses this statement would declare a new variable called
      // refused instead of building a Kind from the string.
      LinuxRLimit::Kind{refused};
      ADD_FAILURE() << "accepted";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, "invalid rlimit kind: '" + refused + "'");
    }
  }
  // Equality covers the soft limit too: leaving it out equals repeating the hard one, while 1024
  // with a soft limit of 1 is a different value.
  EXPECT_EQ(LinuxRLimit(LinuxRLimit::Kind::openFiles, 1024),
            LinuxRLimit(LinuxRLimit::Kind::openFiles, 1024, 1024));
  EXPECT_NE(LinuxRLimit(LinuxRLimit::Kind::openFiles, 1024),
            LinuxRLimit(LinuxRLimit::Kind::openFiles, 1024, 1));
}

TEST(ProcessSettings, CapabilitySets) {
  // Empty sets become absent fields in the OCI record, so a process without capabilities has none
  // of the five.
  const auto none = LinuxCapabilities(std::vector<CapabilityName>{}).toOCI();
  EXPECT_FALSE(none.bounding || none.effective || none.inheritable || none.permitted || none.ambient);

  const auto all = LinuxCapabilities::allCapabilities();
  const auto everyCase = CapabilityName::allCases();
  for (const auto* set : {&all.bounding, &all.effective, &all.inheritable, &all.permitted, &all.ambient})
    EXPECT_EQ(*set, everyCase);

  // A single list fills the bounding, effective and permitted sets and leaves inheritable and
  // ambient empty, the same shape the default capabilities have.
  const LinuxCapabilities some({CapabilityName::kill, CapabilityName::setuid});
  EXPECT_EQ(some.bounding, some.permitted);
  EXPECT_EQ(some.effective, (std::vector<CapabilityName>{CapabilityName::kill, CapabilityName::setuid}));
  EXPECT_TRUE(some.inheritable.empty() && some.ambient.empty());
}

// Waits for the next chunk at most 10 seconds.
std::optional<std::vector<std::uint8_t>> nextChunk(
    VantrelExtras::AsyncStream<std::vector<std::uint8_t>>& stream) {
  // The timer thread sleeps until the read has finished or the time is up. Only in the second case
  // does it request a stop, which reaches the pending read through its token.
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::jthread timer([&] {
    std::unique_lock guard(mutex);
    // The predicate is tested before sleeping, so a read that finishes before this thread starts
    // to wait is noticed even though its notification came too early.
    if (!done.wait_for(guard, std::chrono::seconds(10), [&] { return finished; })) stop.request_stop();
  });
  auto chunk = stream.next(stop.get_token());
  {
    // Set under the mutex, so the change cannot slip in between the timer's test of the flag and
    // its going to sleep, where the notification would be lost.
    std::lock_guard guard(mutex);
    finished = true;
  }
  done.notify_all();
  // Joined before the check below, so that the timer can no longer request a stop once the check
  // has looked.
  timer.join();
  EXPECT_FALSE(stop.stop_requested()) << "no chunk within 10 seconds";
  return chunk;
}

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(ProcessSettings, ATerminalIsBothEndsOfTheStreams) {
  auto pair = VantrelOS::Terminal::create();
  // Raw mode passes bytes on as they come. In line mode a terminal holds its input back until a
  // newline, and neither text in this test has one; echo would also send input back to the side it
  // came from.
  pair.child.setraw();
  LinuxProcessConfiguration configuration;
  configuration.setTerminalIO(pair.parent);
  // Called a second time on purpose. Each call appends its own TERM entry without looking for an
  // earlier one, so the count below is 2.
  configuration.setTerminalIO(pair.parent);
  EXPECT_TRUE(configuration.terminal);
  EXPECT_EQ(std::count(configuration.environmentVariables.begin(), configuration.environmentVariables.end(),
                       "TERM=xterm"),
            2);
  ASSERT_TRUE(configuration.stdin && configuration.stdout);
  EXPECT_FALSE(configuration.stderr);
  EXPECT_EQ(dynamic_cast<Vantrel::TerminalIO*>(configuration.stdin.get()),
            dynamic_cast<Vantrel::TerminalIO*>(configuration.stdout.get()));

  // Output of the process appears on the terminal.
  configuration.stdout->write(bytes("to the screen"));
  std::string seen;
  // A read may return only part of the 13 bytes, so chunks are gathered until the text is
  // complete. The assertion on an empty chunk ends the test where the loop would otherwise go on
  // without progress.
  while (seen.size() < 13) {
    const auto chunk = pair.child.handle().read(64);
    ASSERT_FALSE(chunk.empty());
    seen.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(seen, "to the screen");

  // What is typed is the process's input, until the terminal goes away.
  auto input = configuration.stdin->stream();
  pair.child.write(bytes("typed"));
  std::string typed;
  while (typed.size() < 5) {
    const auto chunk = nextChunk(input);
    ASSERT_TRUE(chunk);
    typed.append(chunk->begin(), chunk->end());
  }
  EXPECT_EQ(typed, "typed");
  pair.child.close();
  // The end is reported as nullopt, and asking again gives the same answer instead of waiting for
  // more input.
  EXPECT_EQ(nextChunk(input), std::nullopt);
  EXPECT_EQ(nextChunk(input), std::nullopt);
  configuration.stdout->close();
  // The configuration and pair.parent share one descriptor: closing the output leaves the test's
  // own handle at -1 as well.
  EXPECT_EQ(pair.parent.handle().fileDescriptor(), -1);
}

TEST(ProcessSettings, ATerminalStreamLeftAloneStopsReading) {
  auto pair = VantrelOS::Terminal::create();
  pair.child.setraw();
  // The stream below is created and destroyed without a single call to next. Dropping it has to
  // end its reading while the terminal itself stays open and usable.
  Vantrel::TerminalIO terminal(pair.parent);
  { auto dropped = terminal.stream(); }
  pair.child.write(bytes("kept"));
  // Had the stream kept reading, the bytes would be gone from the terminal.
  std::string unread;
  while (unread.size() < 4) {
    // Polling first keeps missing bytes from turning into a read that blocks for good: after 2
    // seconds without data poll returns 0 and the assertion prints what had arrived.
    pollfd readable{pair.parent.handle().fileDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 2000), 1) << "the bytes were taken: got '" << unread << "'";
    const auto chunk = pair.parent.handle().read(64);
    ASSERT_FALSE(chunk.empty());
    unread.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(unread, "kept");
  pair.child.close();
  pair.parent.close();
}

}  // namespace
