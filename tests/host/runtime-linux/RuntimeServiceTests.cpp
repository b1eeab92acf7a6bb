// The runtime service as the platform runs it: container-runtime-linux
// installed as the runtime plugin of a private install root, registered per
// container through PluginLoader and started by the launchd stand-in on a
// private runtime directory, driven through RuntimeClient. Its busybox
// container runs in a sandbox whose init filesystem holds the real agent.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "AgentGuest.h"
#include "ContainerLog/Logger.h"
#include "ContainerPlugin/PluginLoader.h"
#include "ContainerPlugin/ServiceManager.h"
#include "ContainerXPC/MessageJSON.h"
#include "Pipe.h"
#include "SandboxFixture.h"
#include "Services/Runtime/Client/RuntimeClient.h"
#include "TestSupport.h"
#include "Vantrel/Revovid.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelEXT4/Reader.h"
#include "VantrelError/VantrelError.h"
#include "sandbox/Sweep.h"

namespace {

namespace fs = std::filesystem;
using ContainerResource::ProcessConfiguration;
using Client = RuntimeClient::RuntimeClient;
using testing::HasSubstr;
using testsupport::Pipe;
using namespace std::chrono_literals;

// Names the plugin's directory, its binary and the plugin to look up, and helps to recognise the
// service's process by its command line.
constexpr const char* runtimeName = "container-runtime-linux";

// The first argument becomes the executable and the others its arguments, so the list must not be
// empty. The process runs as user and group 0 in "/", with no environment but PATH.
ProcessConfiguration processRunning(std::vector<std::string> arguments, bool terminal = false) {
  auto executable = arguments.front();
  arguments.erase(arguments.begin());
  return ProcessConfiguration(executable, arguments, {"PATH=/bin:/sbin:/usr/bin"}, "/", terminal,
                              ProcessConfiguration::User::id(0, 0), {}, {});
}

// The pids of processes whose command line holds `marker`.
std::vector<pid_t> processesMentioning(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only directories with an all-digit name are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The stream then yields an empty command
    // line, which matches nothing.
    std::ifstream file(entry.path() / "cmdline");
    std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The kernel separates arguments with NUL bytes; as spaces they let a marker span several
    // arguments.
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    // The runtime's name is required too, so another process that merely mentions the same
    // directory is not taken for the service.
    if (commandLine.find(marker) != std::string::npos && commandLine.find(runtimeName) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The innermost cause of an error thrown by the client.
std::string causeText(const VantrelError& error) {
  // Starts with the outer message and replaces it at each step down the chain, so an error without
  // a cause gives its own message. A plain std::exception has no further cause and ends the walk.
  std::string text = error.message;
  auto cause = error.cause;
  while (cause) {
    try {
      // An exception_ptr can be looked into only by throwing it again.
      std::rethrow_exception(cause);
    } catch (const VantrelError& inner) {
      text = inner.message;
      cause = inner.cause;
    } catch (const std::exception& inner) {
      text = inner.what();
      cause = nullptr;
    }
  }
  return text;
}

// Each test drives a service of its own. The suite shares the sandbox fixture and the init
// filesystem, while SetUp gives every test fresh directories, a root image and an installed
// plugin. A test then calls registerService, connect, bootstrap and startProcess in that order, or
// startContainer for all four, and ends by stopping the container and shutting the service down.
// TearDown boots the service out and checks that no sandbox is left.
class RuntimeService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without sandboxes or busybox the fixture stays null, and the requirements at the top of
    // SetUp deal with that before anything uses it.
    if (testsupport::sandboxesUnavailable() || !testsupport::haveProgram("busybox")) return;
    fixture_ = std::make_unique<testsupport::SandboxFixture>();
    initImage_ = agenttests::agentInitImage(*fixture_);
  }
  static void TearDownTestSuite() {
    fixture_.reset();
    initImage_.clear();
  }

  void SetUp() override {
    NARVO_REQUIRE_SANDBOXES();
    NARVO_REQUIRE_PROGRAM("busybox");
    ASSERT_TRUE(fixture_);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The root filesystem is named after the test and made anew for it, because tests write into
    // it. TearDown deletes it.
    rootImage = agenttests::busyboxRootImage(*fixture_, name);
    // Both variables are set before any service is registered. They point the runtime directory
    // and the parent of the sandboxes' cgroups at places of the test's own.
    runtimeVariable_.emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    cgroupVariable_.emplace("CONTAINER_SANDBOX_CGROUP_PARENT", fixture_->cgroupParent());
    sandboxDirectory = roots_ / "containers" / id;

    const fs::path installRoot = roots_ / "install";
    const fs::path plugin = installRoot / "libexec" / "container-plugins" / runtimeName;
    fs::create_directories(plugin / "bin");
    // The install root has the layout the loader searches: the plugin's directory holds
    // config.toml and bin/ with a binary of the same name. A link is enough for the binary.
    fs::create_symlink(RUNTIME_SERVICE_PATH, plugin / "bin" / runtimeName);
    fs::copy_file(RUNTIME_SERVICE_CONFIG, plugin / "config.toml");
    // This setting is static and outlives the test, so TearDown takes it back.
    ContainerPlugin::ServiceManager::setLauncherPath(fs::path(LAUNCHCTL_PATH));
    ContainerLog::Logger quiet("runtime-service-test");
    loader_ = std::make_unique<ContainerPlugin::PluginLoader>(
        roots_ / "app", installRoot, std::nullopt,
        std::vector<fs::path>{ContainerPlugin::PluginLoader::userPluginsDir(installRoot)},
        std::vector<std::shared_ptr<const ContainerPlugin::PluginFactory>>{
            std::make_shared<ContainerPlugin::DefaultPluginFactory>(quiet)});
    plugin_ = loader_->findPlugin(runtimeName, nullptr);
    ASSERT_TRUE(plugin_) << "the runtime plugin is not found in its install root";
  }

  // The order matters: the service is booted out first, since the checks for leftovers would
  // otherwise find what it still holds, and the environment variables are reset only after that.
  void TearDown() override {
    // Both are unset when SetUp ended early or a test registered nothing; there is then nothing to
    // boot out.
    if (plugin_ && registered_) {
      try {
        loader_->deregisterWithLaunchd(*plugin_, id);
      } catch (const std::exception& error) {
        // Reported and not passed on, so the cleaning up below still takes place.
        ADD_FAILURE() << "the runtime service could not be booted out: " << error.what();
      }
    }
    ContainerPlugin::ServiceManager::setLauncherPath(std::nullopt);
    // The logs lie in a temporary directory that goes away with the test, so they are printed
    // while they can still be read.
    if (HasFailure()) {
      for (const char* log : {"runtime.log", "bootlog.log"})
        if (fs::exists(sandboxDirectory / log))
          std::cerr << log << ":\n" << testsupport::readFile(sandboxDirectory / log) << "\n";
    }
    if (fixture_) {
      EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
      EXPECT_TRUE(!fs::exists(sandboxState()) || fs::is_empty(sandboxState()))
          << "sandbox state left in " << sandboxState();
    }
    cgroupVariable_.reset();
    runtimeVariable_.reset();
    // Removing the image may fail, for one because a skipped test never made it; that is no
    // failure of the test.
    std::error_code ignored;
    fs::remove(rootImage, ignored);
  }

  // The sandbox state root of the services this test starts.
  fs::path sandboxState() const { return runtime_.path() / "sandboxes"; }

  // Writes the container's runtime configuration and registers its service.
  void registerService(ProcessConfiguration init,
                       const std::function<void(ContainerResource::ContainerConfiguration&)>& adjust = {}) {
    ContainerResource::ContainerConfiguration container(
        id,
        ContainerResource::ImageDescription(
            "narvo.test/busybox:latest",
            VantrelOCI::Descriptor{.mediaType = "application/vnd.oci.image.index.v1+json",
                                   .digest = "sha256:" + std::string(64, '0'),
                                   .size = 1}),
        std::move(init));
    // One processor and 256 MiB (256 << 20 bytes) for each container, unless `adjust` says
    // otherwise: it runs afterwards and so has the last word.
    container.resources.cpus = 1;
    container.resources.memoryInBytes = 256ull << 20;
    if (adjust) adjust(container);
    RuntimeClient::RuntimeConfiguration configuration{
        sandboxDirectory,
        ContainerResource::Filesystem::block("ext4", initImage_.string(), "/", {"ro"}),
        Vantrel::Kernel(fixture_->kernel(), Vantrel::SystemPlatform::current(),
                        Vantrel::Kernel::CommandLine(Vantrel::Kernel::CommandLine::kernelDefaults, {})),
        container,
        ContainerResource::Filesystem::block("ext4", rootImage.string(), "/", {}),
        std::nullopt,
        std::nullopt};
    // The configuration is written before the service is registered, because the service is
    // started with this same directory as its --root.
    configuration.writeRuntimeConfiguration();
    loader_->registerWithLaunchd(
        *plugin_, sandboxDirectory,
        std::vector<std::string>{"start", "--root", sandboxDirectory.string(), "--uuid", id}, id);
    // Set only once the registration has returned, so that TearDown does not boot out a service
    // whose registration threw.
    registered_ = true;
  }

  // Gives a new client each time. It needs the service registered before, under the same id.
  Client connect() { return Client::create(id, runtimeName, 30s); }

  // Registers, connects, bootstraps and starts the init process, whose
  // output goes to `initOutput`.
  Client startContainer(std::vector<std::string> init) {
    registerService(processRunning(std::move(init)));
    auto client = connect();
    // Hands the write end of initOutput over, so a test can do this once. No descriptor is given
    // for standard error.
    client.bootstrap({std::nullopt, initOutput.giveWriteEnd(), std::nullopt}, {}, {});
    // The init process goes by the container's own id.
    client.startProcess(id);
    return client;
  }

  struct Result {
    std::string standardOutput;
    std::string standardError;
    Vantrel::ExitStatus status;
  };
  // Runs one further process to its end. The id must be new to the container, since the service
  // keeps ended processes and answers for them later.
  Result run(const Client& client, const std::string& processID, std::vector<std::string> arguments) {
    Pipe output;
    Pipe error;
    client.createProcess(processID, processRunning(std::move(arguments)),
                         {std::nullopt, output.giveWriteEnd(), error.giveWriteEnd()});
    client.startProcess(processID);
    // The output is read only after the process has ended, so this suits commands whose output
    // fits into a pipe. One that fills it could block on writing while the wait goes on.
    const auto status = client.wait(processID);
    return {output.readAll(), error.readAll(), status};
  }

  // Shared by the whole suite: made once before the first test and released after the last.
  static std::unique_ptr<testsupport::SandboxFixture> fixture_;
  static fs::path initImage_;

  // Also appears in expected texts, such as "in container c1" and the hosts entry "c1.test c1".
  const std::string id = "c1";
  fs::path rootImage;
  fs::path sandboxDirectory;
  Pipe initOutput;

 private:
  // The directories are declared before the members that refer to them and are therefore destroyed
  // after them.
  testsupport::TemporaryDirectory runtime_;
  testsupport::TemporaryDirectory roots_;
  std::optional<testsupport::ScopedEnvironmentVariable> runtimeVariable_;
  std::optional<testsupport::ScopedEnvironmentVariable> cgroupVariable_;
  std::unique_ptr<ContainerPlugin::PluginLoader> loader_;
  std::optional<ContainerPlugin::Plugin> plugin_;
  bool registered_ = false;
};

std::unique_ptr<testsupport::SandboxFixture> RuntimeService::fixture_;
fs::path RuntimeService::initImage_;

TEST_F(RuntimeService, RunsTheInitProcessAndFurtherProcessesUntilStopped) {
  registerService(
      processRunning({"/bin/sh", "-c", "echo ready:$GREETING; read line; echo got:$line; exec sleep 1000"}));
  auto client = connect();
  Pipe input;
  // The init process's extra environment comes with the bootstrap and not with its configuration;
  // "ready:hi" shows that it arrived.
  client.bootstrap({input.giveReadEnd(), initOutput.giveWriteEnd(), std::nullopt}, {}, {{"GREETING", "hi"}});
  // The sandbox counts as running from the bootstrap on, before its init process is started.
  EXPECT_EQ(client.state().status, ContainerResource::RuntimeStatus::running);
  client.startProcess(id);
  EXPECT_EQ(initOutput.readUntil("ready:hi\n"), "ready:hi\n");
  input.write("hello\n");
  EXPECT_EQ(initOutput.readUntil("got:hello\n"), "got:hello\n");

  // The two streams and the exit code must arrive separately, each unmixed with the other.
  const auto result = run(client, "p1", {"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(result.standardOutput, "out\n");
  EXPECT_EQ(result.standardError, "err\n");
  EXPECT_EQ(result.status.exitCode, 7);
  // The code is kept: a second wait answers at once with the same status.
  const auto again = client.wait("p1");
  EXPECT_EQ(again.exitCode, 7);
  EXPECT_EQ(again.exitedAt, result.status.exitedAt);

  Pipe sleeper;
  client.createProcess("p2", processRunning({"/bin/sleep", "1000"}), {std::nullopt, sleeper.giveWriteEnd()});
  client.startProcess("p2");
  client.kill("p2", "TERM");
  // A process ended by a signal reports 128 plus its number, so SIGTERM gives 143.
  EXPECT_EQ(client.wait("p2").exitCode, 128 + SIGTERM);

  // The exec route, which no client operation sends, creates and starts at once.
  ContainerXPC::XPCMessage exec(RuntimeClient::RuntimeRoutes::exec);
  exec.set(RuntimeClient::RuntimeKeys::id, "p3");
  ContainerXPC::setJSON(exec, RuntimeClient::RuntimeKeys::processConfig,
                        processRunning({"/bin/sh", "-c", "exit 4"}));
  client.client()->send(exec);
  // No startProcess comes before this wait: the exec message alone must have started the process.
  EXPECT_EQ(client.wait("p3").exitCode, 4);

  const auto stats = client.statistics();
  EXPECT_EQ(stats.id, id);
  EXPECT_GE(stats.numProcesses.value_or(0), 1u);
  EXPECT_GT(stats.memoryUsageBytes.value_or(0), 0u);

  auto snapshot = client.state();
  ASSERT_EQ(snapshot.containers.size(), 1u);
  EXPECT_EQ(snapshot.containers[0].id(), id);
  EXPECT_TRUE(snapshot.containers[0].startedDate.has_value());

  // PID 1 of the container ignores SIGTERM: the stop ends it with SIGKILL.
  client.stop(ContainerResource::ContainerStopOptions(1, std::nullopt));
  // The service outlives its sandbox and still answers for it, so the state and the init's exit
  // code, 128 + 9 = 137, can be asked for after the stop.
  EXPECT_EQ(client.state().status, ContainerResource::RuntimeStatus::stopped);
  EXPECT_EQ(client.wait(id).exitCode, 128 + SIGKILL);
  EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});

  // The pid is looked up before the shutdown, as there would be no process to find after it.
  const auto service = processesMentioning(sandboxDirectory.string());
  ASSERT_EQ(service.size(), 1u);
  client.shutdown();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Signal 0 only asks whether the pid exists. It also succeeds for a process that has ended but
  // is not yet reaped, so the loop waits for that as well.
  while (::kill(service.front(), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(service.front(), 0), 0) << "the service still runs after shutdown";
}

TEST_F(RuntimeService, TerminalResizeDialCopiesAndDiskSnapshot) {
  auto client = startContainer({"/bin/sh", "-c", "echo ready; exec sleep 1000"});
  ASSERT_EQ(initOutput.readUntil("ready\n"), "ready\n");

  // A process on a terminal follows a resize.
  Pipe input;
  Pipe output;
  client.createProcess("tty", processRunning({"/bin/sh", "-c", "read line; stty size; echo got:$line"}, true),
                       {input.giveReadEnd(), output.giveWriteEnd()});
  client.startProcess("tty");
  // The shell is still blocked in `read` at this point, so stty runs after the resize and not in a
  // race with it.
  client.resize("tty", VantrelOS::Terminal::Size(120, 40));
  input.write("go\n");
  // The size was given as width 120 and height 40, while stty prints rows first. The text waited
  // for has no newline, as a terminal may turn it into a carriage return and a newline.
  EXPECT_THAT(output.readUntil("got:go"), HasSubstr("40 120"));
  EXPECT_EQ(client.wait("tty").exitCode, 0);

  // The agent listens on its port inside the sandbox: the dialled connection
  // reaches it and it answers the HTTP/2 preface with its settings frame.
  auto connection = client.dial(Vantrel::Revovid::port);
  // The length 9 is given explicitly because the bytes contain NULs, at which a plain C string
  // would end.
  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  connection.write(std::span(reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()));
  const auto frame = connection.read(9);
  ASSERT_EQ(frame.size(), 9u);
  // An HTTP/2 frame header begins with a length of three bytes, so its type is the byte at index
  // 3.
  EXPECT_EQ(frame[3], 4) << "not a settings frame";
  connection.close();

  // A small tree goes in and comes back out unchanged.
  testsupport::TemporaryDirectory host;
  fs::create_directories(host / "tree" / "sub");
  testsupport::writeFile(host / "tree" / "a.txt", "alpha\n");
  testsupport::writeFile(host / "tree" / "sub" / "b.txt", "beta\n");
  client.copyIn((host / "tree").string(), "/data/tree", 0644, true);
  // Read by a process inside the container, so the files are seen through the container's own root
  // filesystem.
  EXPECT_EQ(run(client, "cat", {"/bin/cat", "/data/tree/a.txt", "/data/tree/sub/b.txt"}).standardOutput,
            "alpha\nbeta\n");
  client.copyOut("/data/tree", (host / "back").string(), true);
  EXPECT_EQ(testsupport::readFile(host / "back" / "a.txt"), "alpha\n");
  EXPECT_EQ(testsupport::readFile(host / "back" / "sub" / "b.txt"), "beta\n");

  // The disk snapshot, taken while the container runs, holds what was copied in.
  const auto copy = host / "disk.ext4";
  client.snapshotDisk(rootImage.string(), copy.string());
  // Reads the copied image directly, without mounting it. The file must therefore be in the image
  // itself and not just in the running sandbox's page cache.
  VantrelEXT4::EXT4::EXT4Reader reader(copy.string());
  const auto bytes = reader.readFile("/data/tree/sub/b.txt");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "beta\n");

  client.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  client.shutdown();
}

TEST_F(RuntimeService, RefusesRequestsItCannotServe) {
  registerService(processRunning({"/bin/sleep", "1000"}));
  auto client = connect();
  // Turns a request into a text to compare: "code: message" of the error, or "no error". If the
  // error has a cause, the cause is reported, one level down and no further.
  const auto code = [](const std::function<void()>& request) -> std::string {
    try {
      request();
    } catch (const VantrelError& error) {
      // The client wraps the service's error; its own errors come unwrapped.
      if (error.cause) {
        try {
          std::rethrow_exception(error.cause);
        } catch (const VantrelError& inner) {
          return std::string(inner.code.description()) + ": " + inner.message;
        }
      }
      return std::string(error.code.description()) + ": " + error.message;
    }
    return "no error";
  };

  // Before the sandbox exists.
  EXPECT_THAT(code([&] { client.statistics(); }), HasSubstr("invalidState"));
  EXPECT_THAT(code([&] { client.startProcess(id); }), HasSubstr("invalidState"));
  EXPECT_THAT(code([&] { client.wait(id); }), HasSubstr("invalidState"));
  Pipe extra;
  // Standard input, output and error are descriptors 0 to 2, so the fourth entry is refused as fd
  // 3.
  EXPECT_EQ(code([&] {
              client.bootstrap({std::nullopt, std::nullopt, std::nullopt, extra.giveWriteEnd()}, {}, {});
            }),
            "invalidArgument: invalid fd 3");
  // The container was configured without networks, so even one record is too many.
  EXPECT_THAT(code([&] { client.bootstrap({}, {RuntimeClient::NetworkBootstrapInfo{"default"}}, {}); }),
              HasSubstr("invalidArgument: expected 0 network bootstrap records, got 1"));

  // The two bootstraps refused above must have left nothing behind that prevents this one.
  client.bootstrap({}, {}, {});
  client.startProcess(id);
  const struct {
    const char* what;
    std::function<void()> request;
    // A part of the expected text. It is empty where any error will do, and the comparison with
    // "no error" then makes the check.
    std::string expected;
  } cases[] = {
      {"a second bootstrap", [&] { client.bootstrap({}, {}, {}); }, "invalidState"},
      {"starting the init twice", [&] { client.startProcess(id); }, "invalidState"},
      {"an unknown process", [&] { client.startProcess("nobody"); }, "notFound"},
      {"waiting on an unknown process", [&] { client.wait("nobody"); }, "notFound"},
      {"an unknown signal", [&] { client.kill(id, "SIGNOPE"); }, "invalidArgument: invalid signal: SIGNOPE"},
      {"a process id taken by the init", [&] { client.createProcess(id, processRunning({"/bin/true"}), {}); },
       "exists"},
      {"a disk that is not the container's",
       [&] { client.snapshotDisk(initImage_.string(), (fixture_->root() / "x.ext4").string()); },
       "invalidArgument"},
      {"copying a missing file in",
       [&] { client.copyIn((fixture_->root() / "missing").string(), "/data/x", 0644, true); }, ""},
  };
  for (const auto& each : cases) {
    const auto answer = code(each.request);
    EXPECT_NE(answer, "no error") << each.what;
    EXPECT_THAT(answer, HasSubstr(each.expected)) << each.what;
  }
  // The refusal has to come before the target is created.
  EXPECT_FALSE(fs::exists(fixture_->root() / "x.ext4"));

  // Still serving after all of that.
  EXPECT_EQ(run(client, "ok", {"/bin/sh", "-c", "exit 0"}).status.exitCode, 0);

  // A process that never ran ends with the sandbox: its waiter is not left hanging.
  client.createProcess("never", processRunning({"/bin/true"}), {});
  // The process "never" was created but not started. The stop must give it an end all the same,
  // and -1 stands for an exit code it never had.
  client.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  EXPECT_EQ(client.wait("never").exitCode, -1);
  EXPECT_THAT(code([&] { client.createProcess("late", processRunning({"/bin/true"}), {}); }),
              HasSubstr("invalidState"));
  client.shutdown();
}

TEST_F(RuntimeService, AReconnectingClientFindsTheContainer) {
  {
    // The block ends the first client before the second is made, so nothing below can lean on its
    // connection.
    auto first = startContainer({"/bin/sh", "-c", "echo ready; exec sleep 1000"});
    ASSERT_EQ(initOutput.readUntil("ready\n"), "ready\n");
    EXPECT_EQ(run(first, "before", {"/bin/sh", "-c", "exit 3"}).status.exitCode, 3);
  }
  // A client made anew, as the API server makes one after its restart.
  auto second = connect();
  const auto snapshot = second.state();
  EXPECT_EQ(snapshot.status, ContainerResource::RuntimeStatus::running);
  // The first client has already waited for this process. The code is still there because the
  // service keeps it, not the client.
  EXPECT_EQ(second.wait("before").exitCode, 3);
  EXPECT_EQ(run(second, "after", {"/bin/sh", "-c", "echo still here"}).standardOutput, "still here\n");
  second.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  second.shutdown();
}

TEST_F(RuntimeService, AnInitThatEndsStopsTheSandbox) {
  auto client = startContainer({"/bin/sh", "-c", "echo bye; exit 5"});
  // readAll returns only at the end of the stream, so the service must have closed its copy of the
  // descriptor once the init ended.
  EXPECT_EQ(initOutput.readAll(), "bye\n");
  EXPECT_EQ(client.wait(id).exitCode, 5);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The wait may answer before the sandbox is taken down, so the state is polled. No stop is sent:
  // the end of the init alone must bring it about.
  while (client.state().status != ContainerResource::RuntimeStatus::stopped &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client.state().status, ContainerResource::RuntimeStatus::stopped);
  EXPECT_EQ(fixture_->leftoversAfterWaiting(), std::vector<std::string>{});
  client.shutdown();
}

// The init process's output reaches its client and the container's output
// log, its standard error the log alone when the client took none; once the
// client has gone the process runs on and the log keeps growing.
TEST_F(RuntimeService, LogsTheInitOutputAlsoOnceItsClientHasGone) {
  // Each round takes about a tenth of a second, so round 20, which the test waits for, is reached
  // after some two seconds, well after the client has closed its end.
  auto client = startContainer(
      {"/bin/sh", "-c", "i=0; while true; do i=$((i+1)); echo out $i; echo err $i >&2; sleep 0.1; done"});
  const auto shown = initOutput.readUntil("out 2\n");
  EXPECT_THAT(shown, HasSubstr("out 1\nout 2\n"));
  EXPECT_THAT(shown, testing::Not(HasSubstr("err")));
  ::close(std::exchange(initOutput.readEnd, -1));

  const auto log = sandboxDirectory / "stdio.log";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both streams must get that far, since either could stall alone.
  const auto both = [](const std::string& text) {
    return text.find("out 20\n") != std::string::npos && text.find("err 20\n") != std::string::npos;
  };
  while (!both(testsupport::readFile(log)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  const auto logged = testsupport::readFile(log);
  EXPECT_TRUE(both(logged)) << "the log stopped with the client: " << logged;
  EXPECT_EQ(client.state().status, ContainerResource::RuntimeStatus::running);
  // Whole lines of both streams, each once.
  int next[2] = {1, 1};
  // Each stream counts up from 1 on its own, so a lost, repeated or cut line breaks the sequence,
  // while the two may interleave freely.
  for (const auto& line : testsupport::linesOf(logged)) {
    // Anything that does not begin with "out " is treated as standard error, and the comparison
    // below fails if it is neither.
    const int stream = line.starts_with("out ") ? 0 : 1;
    ASSERT_EQ(line, (stream == 0 ? "out " : "err ") + std::to_string(next[stream])) << logged;
    ++next[stream];
  }
  client.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  client.shutdown();
}

TEST_F(RuntimeService, AKilledServiceFailsItsClientAndIsSweptAway) {
  auto client = startContainer({"/bin/sh", "-c", "echo ready; exec sleep 1000"});
  ASSERT_EQ(initOutput.readUntil("ready\n"), "ready\n");
  Pipe output;
  client.createProcess("long", processRunning({"/bin/sleep", "1000"}), {std::nullopt, output.giveWriteEnd()});
  client.startProcess("long");
  // The wait runs in a thread of its own, so that it is pending when the service dies and the test
  // can limit how long it takes to fail.
  auto waiting = std::async(std::launch::async, [&] { return client.wait("long"); });

  const auto service = processesMentioning(sandboxDirectory.string());
  ASSERT_EQ(service.size(), 1u);
  // SIGKILL gives the service no chance to clean up, so its sandbox is left without an owner.
  ASSERT_EQ(::kill(service.front(), SIGKILL), 0);

  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the wait hangs after the service died";
  try {
    waiting.get();
    ADD_FAILURE() << "the wait answered without its service";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    // The outer message names the operation, the process and the container. The broken connection
    // itself is the cause, whose wording is left open.
    EXPECT_EQ(error.message, "failed to wait for process long in container c1");
    EXPECT_THAT(causeText(error), testing::Not(testing::IsEmpty()));
  }

  // What the dead owner left is swept, as the next sandbox owner does at start.
  // A loaded machine takes its time to let go of the dead sandbox's groups.
  const auto report = sandbox::sweepSandboxes(sandboxState(), std::chrono::seconds(90));
  // A sandbox that could not be removed completely would be listed here.
  EXPECT_EQ(report.incomplete, std::vector<std::string>{});
}

// The capability sets of a process, as the kernel reports them.
std::uint64_t effectiveCapabilities(const std::string& status) {
  // Takes the hexadecimal number between "CapEff:", 7 characters long, and the end of the line;
  // stoull skips the tab before it. Without such a line the result is 0, which fails the checks
  // for held capabilities.
  const auto at = status.find("CapEff:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16);
}

TEST_F(RuntimeService, AppliesCapabilitiesReadOnlyRootAndSharedMemory) {
  registerService(processRunning({"/bin/sh", "-c", "echo ready; exec sleep 1000"}),
                  [](ContainerResource::ContainerConfiguration& container) {
                    container.capAdd = {"NET_ADMIN"};
                    container.capDrop = {"CHOWN"};
                    container.readOnly = true;
                    // 3 << 20 is 3145728 bytes, which /proc/mounts shows in KiB as size=3072k.
                    container.shmSize = 3u << 20;
                  });
  auto client = connect();
  client.bootstrap({std::nullopt, initOutput.giveWriteEnd(), std::nullopt}, {}, {});
  client.startProcess(id);
  ASSERT_EQ(initOutput.readUntil("ready\n"), "ready\n");

  // A further process holds the container's capabilities, as the init does.
  const auto capabilities =
      effectiveCapabilities(run(client, "caps", {"/bin/cat", "/proc/self/status"}).standardOutput);
  const struct {
    // The capability's number in the kernel, which is also its bit in the mask: CAP_NET_ADMIN is
    // bit 12, or 0x1000.
    int number;
    const char* name;
    bool held;
  } expected[] = {{12, "CAP_NET_ADMIN", true},
                  {0, "CAP_CHOWN", false},
                  {5, "CAP_KILL", true},
                  {21, "CAP_SYS_ADMIN", false}};
  // Covers one capability added, one dropped, one held by default and one absent by default, so a
  // mask of all ones or all zeros cannot pass.
  for (const auto& each : expected)
    EXPECT_EQ((capabilities >> each.number & 1) == 1, each.held)
        << each.name << " in " << std::hex << capabilities;

  const auto write = run(client, "write", {"/bin/sh", "-c", "echo x > /written"});
  // The exit code alone could have another reason, so the error text is checked too.
  EXPECT_NE(write.status.exitCode, 0) << "the root filesystem takes writes";
  EXPECT_THAT(write.standardError, HasSubstr("Read-only file system"));
  EXPECT_THAT(run(client, "shm", {"/bin/grep", " /dev/shm ", "/proc/mounts"}).standardOutput,
              HasSubstr("size=3072k"));

  client.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  client.shutdown();
}

// The platform's network record of a container on `subnet`.
RuntimeClient::NetworkBootstrapInfo onNetwork(const std::string& address, ContainerResource::NetworkMode mode,
                                              const std::string& hostname = "c1.test.") {
  // The gateway follows from the address, as .1 of its block in these tests. The hardware address
  // and the MTU of 1400 are fixed, so that they can be recognised inside the container.
  const VantrelExtras::CIDRv4 cidr(address);
  return RuntimeClient::NetworkBootstrapInfo(
      "container-network-vmnet",
      ContainerResource::Attachment("default", hostname, cidr, cidr.gateway(), std::nullopt,
                                    VantrelExtras::MACAddress("02:42:c0:a8:61:02"), 1400, std::nullopt),
      mode);
}

// Whether the platform's table masquerades traffic from the block.
bool masquerades(const std::string& block) {
  // If the table does not exist, the listing is empty and the answer is false.
  const auto listed = testsupport::runCommand({"nft", "list", "table", "inet", "narvo"});
  return listed.standardOutput.find("ip saddr " + block) != std::string::npos;
}

TEST_F(RuntimeService, JoinsItsNetworksBridgeWithTheAllocatedAddress) {
  NARVO_REQUIRE_PROGRAM("nft");
  registerService(processRunning({"/bin/sh", "-c", "echo ready; exec sleep 1000"}),
                  [](ContainerResource::ContainerConfiguration& container) {
                    container.networks.emplace_back(
                        "default", ContainerResource::AttachmentOptions("c1.test.", std::nullopt, 1400));
                    // No nameserver is named, so the resolver file must fall back on the network's
                    // gateway.
                    container.dns =
                        ContainerResource::ContainerConfiguration::DNSConfiguration({}, "test", {}, {});
                  });
  auto client = connect();
  client.bootstrap({std::nullopt, initOutput.giveWriteEnd(), std::nullopt},
                   {onNetwork("192.168.97.2/24", ContainerResource::NetworkMode::nat)}, {});
  client.startProcess(id);
  ASSERT_EQ(initOutput.readUntil("ready\n"), "ready\n");

  const auto interface = run(client, "ip", {"/bin/busybox", "ip", "addr", "show", "eth0"}).standardOutput;
  EXPECT_THAT(interface, HasSubstr("inet 192.168.97.2/24"));
  EXPECT_THAT(interface, HasSubstr("link/ether 02:42:c0:a8:61:02"));
  EXPECT_THAT(interface, HasSubstr("mtu 1400"));
  EXPECT_THAT(run(client, "route", {"/bin/busybox", "ip", "route"}).standardOutput,
              HasSubstr("default via 192.168.97.1"));
  EXPECT_EQ(run(client, "resolv", {"/bin/cat", "/etc/resolv.conf"}).standardOutput,
            "nameserver 192.168.97.1\ndomain test\n");
  EXPECT_THAT(run(client, "hosts", {"/bin/cat", "/etc/hosts"}).standardOutput,
              HasSubstr("\n192.168.97.2 c1.test c1\n"));

  // Both ways across the bridge, which carries the gateway on the host side.
  EXPECT_THAT(testsupport::runCommand({"ip", "-br", "addr", "show", "nvc0a86100-24"}).standardOutput,
              HasSubstr("192.168.97.1/24"));
  // The first ping goes from the container to the gateway, the next from the host to the
  // container, so both directions are tried.
  EXPECT_EQ(run(client, "ping", {"/bin/busybox", "ping", "-c1", "-W10", "192.168.97.1"}).status.exitCode, 0);
  EXPECT_EQ(testsupport::runCommand({"busybox", "ping", "-c1", "-W10", "192.168.97.2"}).exitStatus, 0);
  EXPECT_TRUE(masquerades("192.168.97.0/24")) << "a NAT network's traffic is not masqueraded";

  const auto state = client.state();
  ASSERT_EQ(state.networks.size(), 1u);
  EXPECT_EQ(state.networks[0].ipv4Address().description(), "192.168.97.2/24");
  ASSERT_EQ(state.containers.size(), 1u);
  // The network is reported by the sandbox as well as by the container in it.
  EXPECT_EQ(state.containers[0].networks.size(), 1u);

  client.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  client.shutdown();
}

TEST_F(RuntimeService, AHostOnlyNetworkIsNotMasqueraded) {
  NARVO_REQUIRE_PROGRAM("nft");
  registerService(processRunning({"/bin/sh", "-c", "echo ready; exec sleep 1000"}),
                  [](ContainerResource::ContainerConfiguration& container) {
                    container.networks.emplace_back(
                        "default", ContainerResource::AttachmentOptions("c1", std::nullopt, std::nullopt));
                  });
  auto client = connect();
  client.bootstrap({std::nullopt, initOutput.giveWriteEnd(), std::nullopt},
                   {onNetwork("192.168.98.2/24", ContainerResource::NetworkMode::hostOnly, "c1")}, {});
  client.startProcess(id);
  ASSERT_EQ(initOutput.readUntil("ready\n"), "ready\n");
  // Shows that the network was set up and carries traffic, so the missing rule below is not just
  // the sign of a missing network.
  EXPECT_EQ(run(client, "ping", {"/bin/busybox", "ping", "-c1", "-W10", "192.168.98.1"}).status.exitCode, 0);
  EXPECT_FALSE(masquerades("192.168.98.0/24"));
  client.stop(ContainerResource::ContainerStopOptions(0, "KILL"));
  client.shutdown();
}

}  // namespace
