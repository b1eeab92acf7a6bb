// Containers from a stored busybox image, through the container manager, in
// sandboxes whose init filesystem (the real guest agent) is made from a
// stored init image: processes and their streams, a terminal, signals,
// statistics, copies, resolver and hosts files, stop, restart and delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "AgentGuest.h"
#include "BusyboxImage.h"
#include "CollectingWriter.h"
#include "SandboxFixture.h"
#include "TestSupport.h"
#include "Vantrel/ContainerManager/ContainerManager.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "Vantrel/Image/InitImage.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/AsyncStream.h"
#include "VantrelOCI/Platform.h"
#include "VantrelOS/Command.h"
#include "sandbox/Sweep.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Vantrel::LinuxContainer;

// 64-bit, so that products such as 256 * mib (268435456) and larger ones are worked out without
// narrowing.
constexpr std::uint64_t mib = 1ull << 20;
const std::string initReference = "narvo.test/init:latest";

// Input that the test feeds chunk by chunk.
// Standard input fed by the test. The process asks for the stream when it
// starts relaying, which may come after the test has fed it: text fed before
// then waits for the stream.
class Feeder : public Vantrel::ReaderStream {
 public:
  // Installs the continuation and replays the early chunks under one lock, so a feed on another
  // thread cannot slip its text in ahead of text fed before it.
  VantrelExtras::AsyncStream<std::vector<std::uint8_t>> stream() override {
    auto pair = VantrelExtras::AsyncStream<std::vector<std::uint8_t>>::makeStream();
    std::lock_guard guard(mutex_);
    continuation_.emplace(pair.continuation);
    for (auto& text : early_) continuation_->yield(std::move(text));
    early_.clear();
    return std::move(pair.stream);
  }
  // Text goes to early_ until stream() has been called and straight to the continuation after
  // that. It never finishes the stream, so feeding alone signals no end of input.
  void feed(const std::string& text) {
    std::lock_guard guard(mutex_);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (continuation_)
      continuation_->yield(std::move(bytes));
    else
      early_.push_back(std::move(bytes));
  }

 private:
  // Guards continuation_ and early_, which the test's thread and whichever thread asks for the
  // stream both touch.
  std::mutex mutex_;
  // Empty until stream() is called; feed() takes its presence as the sign that early_ is no longer
  // needed.
  std::optional<VantrelExtras::AsyncStream<std::vector<std::uint8_t>>::Continuation> continuation_;
  std::vector<std::vector<std::uint8_t>> early_;
};

// A gzip tar of the agent's init filesystem, stored as the init image.
void storeInitImage(const testsupport::SandboxFixture& fixture, Vantrel::ImageStore& store) {
  const auto staging = fixture.root() / "init-staging";
  agenttests::stageAgentInitFilesystem(staging);
  const auto archive = fixture.root() / "init.tar.gz";
  // With -C and "." the entries are named relative to the staging directory, so the host's path to
  // it does not end up in the archive.
  testsupport::runExpectingSuccess({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
  fs::remove_all(staging);
  Vantrel::InitImage::create(initReference, archive, VantrelOCI::Platform::current(), {}, store,
                             *store.contentStore());
  // Removed only after create has returned, since create takes the archive by its path.
  fs::remove(archive);
}

// The fixture and the image store are shared by the suite, so the images are stored once, while
// each test gets its own manager, container and output writer. Every test uses the same id, so
// TearDown has to remove the container's directory before the next test can start from nothing.
class ManagedContainers : public ::testing::Test {
 protected:
  using ManagerConfigure = std::function<void(LinuxContainer::Configuration&)>;

  static void SetUpTestSuite() {
    // Leaves fixture_ and store_ null when the machine cannot run these tests; SetUp checks the
    // same two needs before it touches either.
    if (testsupport::sandboxesUnavailable() || testsupport::busyboxImageUnavailable()) return;
    fixture_ = std::make_unique<testsupport::SandboxFixture>();
    store_ = std::make_shared<Vantrel::ImageStore>(fixture_->root() / "store");
    storeInitImage(*fixture_, *store_);
    testsupport::storeBusyboxImage(*store_);
  }
  static void TearDownTestSuite() {
    // The store goes first because its directory lies under the fixture's root.
    store_.reset();
    fixture_.reset();
  }
  void SetUp() override {
    NARVO_REQUIRE_SANDBOXES();
    NARVO_REQUIRE_BUSYBOX_IMAGE();
    ASSERT_TRUE(fixture_);
    // Constructing the manager also puts the init filesystem into the store, which
    // InitFilesystemFollowsTheInitImage relies on when it reads the digest file straight away.
    manager.emplace(kernel(), initReference, store_);
  }
  // Also runs after a failed assertion or a skipped SetUp, so each step checks that what it needs
  // exists. The order matters: stop, release the container, print the log, delete the directory,
  // then look for leftovers.
  void TearDown() override {
    if (container) {
      // A stop that throws must not keep the delete and the leftovers check from running, or one
      // broken test would spoil those after it.
      try {
        container->stop();
      } catch (const std::exception&) {
      }
    }
    container.reset();
    // The boot log lives in the directory that the next step deletes, so this is the last chance
    // to show it.
    if (HasFailure() && fs::exists(containerDirectory() / "bootlog.log"))
      std::cerr << "boot log:\n" << testsupport::readFile(containerDirectory() / "bootlog.log") << "\n";
    // The manager is tested first because containerDirectory() dereferences store_, which is null
    // when the suite was not set up. A test that has already deleted its container has no
    // directory left and skips this.
    if (manager && fs::exists(containerDirectory())) manager->delete_(id);
    if (fixture_) EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  }

  static Vantrel::Kernel kernel() {
    return Vantrel::Kernel(fixture_->kernel(), Vantrel::SystemPlatform::current(),
                           Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {}));
  }
  fs::path containerDirectory() const { return store_->path() / "containers" / id; }

  // A container whose init process says "ready" and then idles.
  void createIdle(const ManagerConfigure& configure = {}) {
    container = manager->create(id, testsupport::busyboxReference, 256 * mib, 256 * mib, false, false, {},
                                [&](LinuxContainer::Configuration& config) {
                                  // The exec makes the shell become the sleep, so the init process
                                  // is the sleep itself and signals sent to it do not stop at a
                                  // parent shell.
                                  config.process.arguments = {"/bin/sh", "-c", "echo ready; exec sleep 1000"};
                                  config.process.stdout = initOutput;
                                  config.cpus = 1;
                                  config.memoryInBytes = 256 * mib;
                                  // Runs after the defaults, so a test can override any of them.
                                  if (configure) configure(config);
                                });
    container->create();
    container->start();
    // Waits for the init process to speak, so that tests run their own processes in a container
    // known to be up.
    ASSERT_TRUE(initOutput->waitFor("ready\n")) << initOutput->text();
  }

  struct Output {
    std::string standardOutput;
    std::string standardError;
    std::int32_t exitCode;
  };
  // Runs one more process in the started container, with a writer for each stream, and collects
  // both texts once the process has been waited for and deleted.
  Output run(const std::string& processID, std::vector<std::string> arguments) {
    auto output = std::make_shared<testsupport::CollectingWriter>();
    auto error = std::make_shared<testsupport::CollectingWriter>();
    auto process = container->exec(processID, [&](Vantrel::LinuxProcessConfiguration& config) {
      // Moves the arguments out of run's own parameter, so this callback is good for one call
      // only.
      config.arguments = std::move(arguments);
      config.stdout = output;
      config.stderr = error;
    });
    process->start();
    const auto status = process->wait(30);
    process->delete_();
    return {output->text(), error->text(), status.exitCode};
  }

  static std::unique_ptr<testsupport::SandboxFixture> fixture_;
  static std::shared_ptr<Vantrel::ImageStore> store_;
  // Optional because it can only be built in SetUp, once the fixture and store are known to exist.
  std::optional<Vantrel::ContainerManager> manager;
  std::shared_ptr<LinuxContainer> container;
  std::shared_ptr<testsupport::CollectingWriter> initOutput =
      std::make_shared<testsupport::CollectingWriter>();
  // Names the directory under the store's containers and also appears as the hostname inside the
  // container.
  const std::string id = "c1";
};

std::unique_ptr<testsupport::SandboxFixture> ManagedContainers::fixture_;
std::shared_ptr<Vantrel::ImageStore> ManagedContainers::store_;

// The second process is given only arguments. Its three commands print a line each: the search
// path, the working directory "/" and the hostname, which is the id "c1".
TEST_F(ManagedContainers, ProcessesStreamsAndExitStatus) {
  createIdle();
  const auto result = run("p1", {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(result.standardOutput, "out\n");
  EXPECT_EQ(result.standardError, "err\n");
  EXPECT_EQ(result.exitCode, 7);
  // The image's own settings reached the process.
  EXPECT_THAT(run("p2", {"/bin/sh", "-c", "echo $PATH; pwd; hostname"}).standardOutput,
              HasSubstr("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n/\nc1\n"));
}

TEST_F(ManagedContainers, TerminalFollowsAResize) {
  createIdle();
  auto output = std::make_shared<testsupport::CollectingWriter>();
  auto input = std::make_shared<Feeder>();
  auto process = container->exec("tty", [&](Vantrel::LinuxProcessConfiguration& config) {
    // The read holds the shell back until input arrives, so stty reports the size as it is after
    // the resize, not the one at the start.
    config.arguments = {"/bin/sh", "-c", "read line; stty size; echo got:$line"};
    config.terminal = true;
    config.stdin = input;
    config.stdout = output;
  });
  process->start();
  // Must come before the feed, which lets the shell go on. The size is given as 100 wide and 40
  // high, while stty prints rows first, hence the "40 100" below.
  process->resize(VantrelOS::Terminal::Size(100, 40));
  input->feed("hello\n");
  // The shell prints this after the stty output, so once it has arrived the size can be checked
  // without another wait.
  ASSERT_TRUE(output->waitFor("got:hello")) << output->text();
  EXPECT_THAT(output->text(), HasSubstr("40 100"));
  EXPECT_EQ(process->wait(30).exitCode, 0);
  process->delete_();
}

TEST_F(ManagedContainers, SignalsByNameAndNumber) {
  createIdle();
  // Signals spelled as a real-time offset, in lower case without a prefix, in full, and as a
  // number. A process killed by signal 9 reports 128 + 9 = 137, and a trapped one reports the code
  // its trap exits with.
  const struct {
    std::string signal;
    std::string trapped;  // what the process says, or empty when it dies
    std::int32_t exitCode;
  } cases[] = {
      {"RTMIN+3", "rt", 3},
      {"usr1", "usr1", 4},
      {"SIGKILL", "", 137},
      {"9", "", 137},
  };
  // Gives the processes distinct ids, "s0" to "s3".
  int n = 0;
  for (const auto& c : cases) {
    auto output = std::make_shared<testsupport::CollectingWriter>();
    auto process =
        container->exec("s" + std::to_string(n++), [&](Vantrel::LinuxProcessConfiguration& config) {
          // RTMIN+3 has to arrive as 37, the number trapped here. The shell runs a trap only when
          // its foreground command has ended, so the short sleeps keep the delay to about a tenth
          // of a second.
          config.arguments = {"/bin/sh", "-c",
                              "trap 'echo rt; exit 3' 37; trap 'echo usr1; exit 4' USR1; echo ready; "
                              "while true; do sleep 0.1; done"};
          config.stdout = output;
        });
    process->start();
    // "ready" is printed after both traps are set, so the signal cannot arrive while its default
    // action still applies.
    ASSERT_TRUE(output->waitFor("ready\n"));
    process->kill(Vantrel::Signal(c.signal, Vantrel::Signal::linux()));
    const auto status = process->wait(30);
    EXPECT_EQ(status.exitCode, c.exitCode) << c.signal;
    if (!c.trapped.empty()) EXPECT_THAT(output->text(), HasSubstr(c.trapped + "\n")) << c.signal;
    process->delete_();
  }
  // The init process too.
  container->kill(Vantrel::Signal("KILL", Vantrel::Signal::linux()));
  EXPECT_EQ(container->wait(30).exitCode, 137);
}

TEST_F(ManagedContainers, StatisticsGrow) {
  createIdle();
  const auto before = container->statistics(Vantrel::StatCategory::all);
  EXPECT_EQ(before.id, id);
  // The parts are optional values that are dereferenced below, so a missing one has to end the
  // test here.
  ASSERT_TRUE(before.cpu && before.memory && before.process);
  EXPECT_GE(before.process->current, 1u);
  EXPECT_GT(before.memory->usageBytes, 0u);
  // A busy process adds to the processes and, while it runs, to the CPU time.
  auto busy = container->exec("busy", [](Vantrel::LinuxProcessConfiguration& config) {
    config.arguments = {"/bin/sh", "-c", "while true; do :; done"};
  });
  busy->start();
  Vantrel::ContainerStatistics after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Samples every 200 ms until the CPU time is more than 100000 microseconds, a tenth of a second,
  // above the first reading, or 30 seconds have passed. Missing CPU figures end the loop at once
  // and fail the assertion after it.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = container->statistics(Vantrel::StatCategory::all);
  } while (after.cpu && after.cpu->usageUsec <= before.cpu->usageUsec + 100000 &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(after.cpu && after.process);
  EXPECT_GT(after.cpu->usageUsec, before.cpu->usageUsec + 100000);
  // The last sample was taken before the kill below, so the busy shell is still counted in it.
  EXPECT_GT(after.process->current, before.process->current);
  // The loop never ends by itself, so it has to be killed before the wait.
  busy->kill(Vantrel::Signal::kill);
  busy->wait(30);
  busy->delete_();
}

TEST_F(ManagedContainers, ResolverAndHostsFilesAsRendered) {
  Vantrel::DNS dns;
  dns.nameservers = {"10.0.0.53", "fd00::53"};
  dns.domain = "example.test";
  dns.searchDomains = {"a.test", "b.test"};
  dns.options = {"ndots:2"};
  auto hosts = Vantrel::Hosts::defaultHosts;
  hosts.entries.push_back({"10.0.0.9", {"db", "db.test"}, "the database"});
  hosts.comment = "made for c1";
  createIdle([&](LinuxContainer::Configuration& config) {
    config.dns = dns;
    config.hosts = hosts;
  });
  // The expected text is rendered from the same object that configured the container, so this
  // checks that the rendering arrives unchanged, not what its format should be.
  EXPECT_EQ(run("r", {"cat", "/etc/resolv.conf"}).standardOutput, dns.resolvConf());
  EXPECT_EQ(run("h", {"cat", "/etc/hosts"}).standardOutput, hosts.hostsFile());
}

// A tree with modes, links and one large file goes in and comes back the same.
TEST_F(ManagedContainers, CopiesInAndOutByteForByte) {
  createIdle();
  testsupport::TemporaryDirectory host;
  const auto tree = host.path() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  testsupport::writeFile(tree / "plain", "plain text\n");
  testsupport::writeFile(tree / "sub" / "secret", "only mine\n");
  // Mode 0600, so a copy that fell back to default modes would show up in the comparison below.
  fs::permissions(tree / "sub" / "secret", fs::perms::owner_read | fs::perms::owner_write);
  testsupport::writeFile(tree / "sub" / "deeper" / "tool", "#!/bin/sh\necho tool\n");
  fs::permissions(tree / "sub" / "deeper" / "tool", fs::perms(0755));
  fs::permissions(tree / "sub", fs::perms(0750));
  // The target is relative, so the link resolves within the tree both on the host and under /data.
  fs::create_symlink("sub/secret", tree / "link");
  testsupport::writeFile(tree / "empty", "");
  {
    std::ofstream large(tree / "large", std::ios::binary);
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 random(45);
    // 65536 words of 8 bytes are 512 KiB, and 200 such blocks make the 100 MiB.
    std::vector<std::uint64_t> block(1 << 16);
    for (int i = 0; i < 200; ++i) {  // 100 MiB
      for (auto& word : block) word = random();
      large.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
  }

  container->copyIn(tree, "/data");
  // Reads through the link, runs the tool, which needs its execute bit, and prints the directory's
  // mode, so the way in is checked before the way back.
  EXPECT_EQ(run("check", {"/bin/sh", "-c", "cat /data/link; /data/sub/deeper/tool; stat -c %a /data/sub"})
                .standardOutput,
            "only mine\ntool\n750\n");
  container->copyOut("/data", host.path() / "back");
  container->copyIn(tree / "large", "/data/large-again");
  container->copyOut("/data/large-again", host.path() / "large-back");

  const auto compare = [](const fs::path& a, const fs::path& b) {
    return testsupport::runCommand({"cmp", a.string(), b.string()}).exitStatus == 0;
  };
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const auto relative = entry.path().lexically_relative(tree);
    const auto copy = host.path() / "back" / relative;
    // symlink_status describes the link itself; following it would compare its target instead.
    const auto original = fs::symlink_status(entry.path());
    const auto copied = fs::symlink_status(copy);
    ASSERT_EQ(copied.type(), original.type()) << relative;
    // For a link only the target text is compared; the modes and bytes of the file behind it are
    // checked at that file's own entry.
    if (fs::is_symlink(original)) {
      EXPECT_EQ(fs::read_symlink(copy), fs::read_symlink(entry.path()));
      continue;
    }
    EXPECT_EQ(copied.permissions(), original.permissions()) << relative;
    if (fs::is_regular_file(original)) EXPECT_TRUE(compare(entry.path(), copy)) << relative;
  }
  EXPECT_TRUE(compare(tree / "large", host.path() / "large-back"));
}

// Data written before a stop is on the writable layer after it, the layer
// passes a filesystem check, and the container starts again with it.
TEST_F(ManagedContainers, StopKeepsTheWritableLayerCleanAndRestarts) {
  createIdle();
  EXPECT_EQ(run("w", {"/bin/sh", "-c", "echo kept > /root/note"}).exitCode, 0);
  container->stop();
  const auto layer = containerDirectory() / "writable.ext4";
  // -f checks even a filesystem marked clean, and -n changes nothing, so the check cannot repair
  // what it is meant to detect.
  const auto check = testsupport::runCommand({"e2fsck", "-fn", layer.string()});
  EXPECT_EQ(check.exitStatus, 0) << check.standardOutput << check.standardError;
  // Reads the file without mounting the layer. The container's /root/note is kept under /diff
  // there.
  const auto listing = testsupport::runCommand({"debugfs", "-R", "cat /diff/root/note", layer.string()});
  EXPECT_THAT(listing.standardOutput, HasSubstr("kept"));

  initOutput = std::make_shared<testsupport::CollectingWriter>();
  // The same container object goes through create and start again, and the note can only be read
  // back if the earlier layer is in use.
  container->create();
  container->start();
  EXPECT_EQ(run("r", {"cat", "/root/note"}).standardOutput, "kept\n");
}

TEST_F(ManagedContainers, DeleteRemovesEverything) {
  createIdle();
  container->stop();
  // With the container released and its directory deleted, TearDown finds nothing to stop or
  // delete.
  container.reset();
  manager->delete_(id);
  EXPECT_FALSE(fs::exists(containerDirectory()));
  EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
}

// Ids that would lead a path elsewhere, or that the container name rule
// refuses, are refused before anything is made or removed.
TEST_F(ManagedContainers, RefusedIDsTouchNothing) {
  // "../outside", taken from the containers directory, leads exactly here, so a delete that
  // followed it would hit this directory.
  const auto outside = store_->path() / "outside";
  fs::create_directories(outside);
  // The length of 3 keeps the zero byte inside the id; without it the string would end at "a".
  for (const auto& bad : std::vector<std::string>{"/", "../outside", "..", ".", "a/b", std::string("a\0b", 3),
                                                  "", "x", "-lead", std::string(64, 'a'), "with space"}) {
    // Only a VantrelError is caught; an exception of another type escapes and fails the test.
    try {
      manager->create(bad, testsupport::busyboxReference, 64 * mib, std::nullopt, false, false);
      ADD_FAILURE() << "made a container '" << bad << "'";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument) << error.description();
    }
    try {
      manager->delete_(bad);
      ADD_FAILURE() << "deleted a container '" << bad << "'";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument) << error.description();
    }
  }
  EXPECT_TRUE(fs::exists(outside));
  // Holds only if the earlier tests' directories are gone too, as the store is shared.
  EXPECT_TRUE(fs::is_empty(store_->path() / "containers"));
  fs::remove(outside);
}

// The init filesystem is rebuilt when the image it was made from changed,
// reused otherwise, and never left half-written under its own name.
TEST_F(ManagedContainers, InitFilesystemFollowsTheInitImage) {
  const auto initfs = store_->path() / "initfs.ext4";
  const auto digestFile = store_->path() / "initfs.ext4.digest";
  const auto digest = store_->getInitImage(initReference).image().digest();
  EXPECT_EQ(testsupport::readFile(digestFile), digest);
  // The inode number tells whether the file was left in place or replaced, even by one with equal
  // contents; -1 means there is no file.
  const auto inode = [&] {
    struct stat status {};
    return ::stat(initfs.c_str(), &status) == 0 ? static_cast<long>(status.st_ino) : -1L;
  };
  const auto first = inode();
  Vantrel::ContainerManager again(kernel(), initReference, store_);
  EXPECT_EQ(inode(), first);

  // A digest that does not match the image has the same effect as a changed image, without having
  // to store a second one.
  testsupport::writeFile(digestFile, "sha256:0000");
  Vantrel::ContainerManager rebuilt(kernel(), initReference, store_);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(testsupport::readFile(digestFile), digest);
  for (const auto& entry : fs::directory_iterator(store_->path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".initfs")) << entry.path();
}

}  // namespace

namespace {

// The owner of a running container is killed; the next sweep of the sandbox
// state and the delete of the container leave nothing behind.
TEST_F(ManagedContainers, NothingOutlivesAKilledOwnerOnceSweptAndDeleted) {
  const auto ready = fixture_->root() / "owner-ready";
  // Starts this same program again in its helper role. The order of the arguments must match the
  // positions that runOwnerHelper reads.
  VantrelOS::Command helper(
      "/proc/self/exe",
      {"--owner-helper", fixture_->stateRoot().string(), fixture_->cgroupParent(), store_->path().string(),
       fixture_->kernel().string(), initReference, testsupport::busyboxReference, id, ready.string()});
  helper.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // SIGKILL gives the owner no chance to clean up. It is sent even when the deadline has passed,
  // so the helper is gone before the assertion can end the test.
  helper.kill(SIGKILL);
  helper.wait();
  ASSERT_TRUE(fs::exists(ready)) << "the owner never started its container";
  fs::remove(ready);
  // The sweep deals with the dead owner's sandbox first; the delete then removes the container's
  // directory, though this manager never created that container.
  sandbox::sweepSandboxes(fixture_->stateRoot());
  manager->delete_(id);
  EXPECT_FALSE(fs::exists(containerDirectory()));
  EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
}

}  // namespace
