// Containers through the real API server: `container system start` brings up
// the platform of a private install root, the busybox image comes from a
// registry on 127.0.0.1, and the client library's ContainerClient drives
// each container through the server and the container's runtime service.
// After every test nothing of a sandbox is left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "APIServerTesting.h"
#include "BusyboxImage.h"
#include "ContainerLog/Logger.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerPlugin/Plugin.h"
#include "ContainerXPC/XPCClient.h"
#include "Eventually.h"
#include "LivePlatform.h"
#include "Pipe.h"
#include "SandboxFixture.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientVolume.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "Vantrel/Revovid.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/Command.h"
#include "apiserver/ResourceStores.h"
#include "launchd/JobStore.h"

namespace {

namespace fs = std::filesystem;
using apiservertest::causeOf;
using ContainerAPIClient::ContainerClient;
using ContainerResource::RuntimeStatus;
using testing::HasSubstr;
using testsupport::eventually;
using testsupport::Pipe;
using namespace std::chrono_literals;

constexpr const char* runtimeLabelPrefix = "com.veduv.container.container-runtime-linux.";

// Prints "tick 1", "tick 2", ..., a line every 100 ms, for ever.
constexpr const char* tickingScript = "i=0; while true; do i=$((i+1)); echo tick $i; sleep 0.1; done";

// How many lines of `tickingScript` the text holds when they are "tick 1",
// "tick 2", ... with none lost, doubled or cut; -1 otherwise. A last line
// not yet ended is not counted.
int ticksIn(const std::string& text) {
  int count = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    if (text.substr(at, end - at) != "tick " + std::to_string(count + 1)) return -1;
    ++count;
  }
  return count;
}

class ContainerRoutes : public testsupport::LivePlatform {
 protected:
  void TearDown() override {
    if (started_) {
      for (const auto& failure : testsupport::deleteEveryContainer()) ADD_FAILURE() << failure;
      EXPECT_EQ(platformLeftovers(), std::vector<std::string>{});
    }
    LivePlatform::TearDown();
  }

  // Creates container `id` running `arguments` from the busybox image, as
  // `container create` makes it, with no network and the `volumes` ("-v")
  // and `mounts` ("--mount") given.
  void create(const std::string& id, const std::vector<std::string>& arguments, bool autoRemove = false,
              const std::vector<std::string>& volumes = {}, const std::vector<std::string>& mounts = {}) {
    const auto creation = creationOf(id, arguments, volumes, mounts);
    client.create(creation.configuration, ContainerResource::ContainerCreateOptions(autoRemove, std::nullopt),
                  creation.kernel, creation.initImage);
  }

  // What create() sends.
  ContainerAPIClient::Utility::ContainerCreation creationOf(const std::string& id,
                                                            const std::vector<std::string>& arguments,
                                                            const std::vector<std::string>& volumes = {},
                                                            const std::vector<std::string>& mounts = {}) {
    ContainerAPIClient::Flags::Management management;
    management.kernel = sandboxes_->kernel().string();
    management.networks = {"none"};
    management.volumes = volumes;
    management.mounts = mounts;
    ContainerAPIClient::Flags::Registry registry;
    registry.scheme = "http";
    ContainerLog::Logger log("container-routes-test");
    const auto systemConfig = ContainerPersistence::ConfigurationLoader::load(
        ContainerPersistence::ConfigurationLoader::defaultConfigFiles());
    return ContainerAPIClient::Utility::containerConfigFromFlags(id, image(), arguments, {}, management, {},
                                                                 registry, {}, systemConfig, {}, log);
  }

  RuntimeStatus status(const std::string& id) { return client.get(id).status; }

  // The `container` arguments of a run of container `id`, made as create() makes it.
  std::vector<std::string> runArguments(const std::string& id, const std::vector<std::string>& arguments) {
    std::vector<std::string> run{"run",       "--name", id,         "--kernel", sandboxes_->kernel().string(),
                                 "--network", "none",   "--scheme", "http",     image()};
    run.insert(run.end(), arguments.begin(), arguments.end());
    return run;
  }

  // The output log of container `id` as the server hands it out, read from
  // its start until `expected` is in it.
  std::string loggedOutput(const std::string& id, const std::string& expected) {
    const auto logs = ContainerClient().logs(id);
    return testsupport::readArriving(logs[0].fileDescriptor(), expected);
  }

  // Runs a further process to its end; its output and exit code.
  std::pair<std::string, std::int32_t> exec(const std::string& id, const std::string& processID,
                                            std::vector<std::string> arguments) {
    Pipe output;
    const auto executable = arguments.front();
    arguments.erase(arguments.begin());
    auto process = client.createProcess(id, processID,
                                        ContainerResource::ProcessConfiguration(
                                            executable, arguments, {"PATH=/bin"}, "/", false,
                                            ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}),
                                        {std::nullopt, output.giveWriteEnd()});
    process.start();
    const auto code = process.wait();
    return {output.readAll(), code};
  }

  // Starts a container whose init process sleeps.
  ContainerAPIClient::ClientProcessImpl startSleeping(const std::string& id) {
    create(id, {"/bin/sleep", "1000"});
    auto init = client.bootstrap(id, {}, {});
    init.start();
    return init;
  }

  ContainerClient client;
};

TEST_F(ContainerRoutes, RunsBusyboxWhoseOutputReachesTheCallerAndTheLog) {
  create("hello", {"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"});
  EXPECT_EQ(status("hello"), RuntimeStatus::stopped);

  Pipe output;
  auto init = client.bootstrap("hello", {std::nullopt, output.giveWriteEnd()}, {});
  EXPECT_EQ(init.id(), "hello");
  init.start();
  EXPECT_EQ(init.wait(), 3);
  EXPECT_EQ(output.readAll(), "hello\n");

  auto logs = client.logs("hello");
  const auto log = testsupport::readArriving(logs[0].fileDescriptor(), "oops\n");
  EXPECT_THAT(log, HasSubstr("hello\n"));
  EXPECT_THAT(log, HasSubstr("oops\n"));
  EXPECT_EQ(status("hello"), RuntimeStatus::stopped);

  // A stopped container is deleted without force, and is gone.
  client.delete_("hello", false);
  EXPECT_EQ(causeOf([&] { client.get("hello"); }), "notFound: get failed: container hello not found");
}

TEST_F(ContainerRoutes, VolumesKeepWhatContainersWroteAndReadOnlyMountsRefuseWrites) {
  ContainerAPIClient::ClientVolume::create("data", "local", {}, {});
  testsupport::TemporaryDirectory host;
  testsupport::writeFile(host / "from-host", "host\n");
  // The guest's root is an unprivileged user of the host's.
  fs::permissions(host.path(), fs::perms(0755));
  fs::permissions(host / "from-host", fs::perms(0644));
  const auto runToEnd = [&](const std::string& id) {
    Pipe output;
    auto init = client.bootstrap(id, {std::nullopt, output.giveWriteEnd()}, {});
    init.start();
    const auto code = init.wait();
    return std::make_pair(output.readAll(), code);
  };

  // Each run finds what the runs before it wrote, the restart of the same container included.
  create("writer", {"/bin/sh", "-c", "cat /data/file 2>/dev/null; echo kept >> /data/file"}, false,
         {"data:/data"});
  EXPECT_EQ(runToEnd("writer"), std::make_pair(std::string(), 0));
  EXPECT_EQ(runToEnd("writer"), std::make_pair(std::string("kept\n"), 0));
  client.delete_("writer", false);

  const std::string refusals =
      "cat /data/file /host/from-host /bound/from-host; "
      "for path in /data /host /bound; do touch $path/written 2>/dev/null && echo $path writable; done; "
      "echo end";
  create("reader", {"/bin/sh", "-c", refusals}, false, {"data:/data:ro", host.path().string() + ":/host:ro"},
         {"type=bind,source=" + host.path().string() + ",target=/bound,readonly"});
  EXPECT_EQ(runToEnd("reader"), std::make_pair(std::string("kept\nkept\nhost\nhost\nend\n"), 0));
  EXPECT_FALSE(fs::exists(host / "written"));
}

TEST_F(ContainerRoutes, StopsDeletesAndRefusesWhatARunningContainerCannotDo) {
  auto init = startSleeping("sleeper");
  EXPECT_EQ(status("sleeper"), RuntimeStatus::running);
  EXPECT_TRUE(client.get("sleeper").startedDate.has_value());

  EXPECT_THAT(causeOf([&] { create("sleeper", {"/bin/true"}); }),
              HasSubstr("exists: container sleeper already exists"));
  EXPECT_THAT(causeOf([&] { client.delete_("sleeper", false); }),
              HasSubstr("invalidState: container sleeper is running"));
  EXPECT_EQ(status("sleeper"), RuntimeStatus::running);

  client.stop("sleeper", ContainerResource::ContainerStopOptions(1, std::nullopt));
  EXPECT_EQ(status("sleeper"), RuntimeStatus::stopped);
  EXPECT_EQ(init.wait(), 128 + SIGKILL) << "sleep as PID 1 ignores SIGTERM";

  // It starts again, and a forced delete ends it.
  auto again = client.bootstrap("sleeper", {}, {});
  again.start();
  EXPECT_EQ(status("sleeper"), RuntimeStatus::running);
  client.delete_("sleeper", true);
  EXPECT_TRUE(client.list(ContainerResource::ContainerListFilters::all).empty());
}

TEST_F(ContainerRoutes, AnAutoRemovedContainerGoesWhenItsProcessEnds) {
  create("brief", {"/bin/sh", "-c", "exit 0"}, true);
  auto init = client.bootstrap("brief", {}, {});
  init.start();
  EXPECT_EQ(init.wait(), 0);
  EXPECT_TRUE(
      eventually([&] { return client.list(ContainerResource::ContainerListFilters::all).empty(); }, 30s));
  EXPECT_FALSE(fs::exists(appRoot_ / "containers" / "brief"));
}

TEST_F(ContainerRoutes, ProcessesSignalsStatisticsCopiesAndExport) {
  auto init = startSleeping("worker");

  // Further processes, with their output and exit codes.
  EXPECT_EQ(exec("worker", "p1", {"/bin/sh", "-c", "echo out; exit 7"}),
            std::make_pair(std::string("out\n"), 7));
  auto sleeper = client.createProcess("worker", "p2",
                                      ContainerResource::ProcessConfiguration(
                                          "/bin/sleep", {"1000"}, {"PATH=/bin"}, "/", false,
                                          ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}),
                                      {});
  sleeper.start();
  sleeper.kill(SIGTERM);
  EXPECT_EQ(sleeper.wait(), 128 + SIGTERM);
  EXPECT_THAT(causeOf([&] {
                client.createProcess("worker", "p1",
                                     ContainerResource::ProcessConfiguration(
                                         "/bin/true", {}, {}, "/", false,
                                         ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}),
                                     {});
              }),
              HasSubstr("already exists"));

  const auto stats = client.stats("worker");
  EXPECT_EQ(stats.id, "worker");
  EXPECT_GE(stats.numProcesses.value_or(0), 1u);
  EXPECT_GT(stats.memoryUsageBytes.value_or(0), 0u);

  // A tree goes in, and comes back out unchanged.
  testsupport::TemporaryDirectory host;
  fs::create_directories(host / "tree" / "sub");
  testsupport::writeFile(host / "tree" / "a.txt", "alpha\n");
  testsupport::writeFile(host / "tree" / "sub" / "b.txt", "beta\n");
  client.copyIn("worker", (host / "tree").string(), "/data/tree", 0644, true);
  EXPECT_EQ(exec("worker", "cat", {"/bin/cat", "/data/tree/a.txt", "/data/tree/sub/b.txt"}).first,
            "alpha\nbeta\n");
  client.copyOut("worker", "/data/tree", (host / "back").string(), true);
  EXPECT_EQ(testsupport::readFile(host / "back" / "a.txt"), "alpha\n");
  EXPECT_EQ(testsupport::readFile(host / "back" / "sub" / "b.txt"), "beta\n");
  exec("worker", "rm", {"/bin/rm", "/etc/group"});
  exec("worker", "sync", {"/bin/sync"});

  // What it wrote counts towards its disk usage, the image it shares does not.
  EXPECT_GT(client.diskUsage("worker"), 0u);

  // The export holds the image's files and the container's changes; it is
  // taken while the container runs, and again once it has stopped.
  for (const bool running : {true, false}) {
    if (!running) client.kill("worker", "KILL");
    if (!running) EXPECT_EQ(init.wait(), 128 + SIGKILL);
    const auto archive = host / (running ? "running.tar" : "stopped.tar");
    client.export_("worker", archive);
    const auto listed = testsupport::runCommand({"tar", "-tf", archive.string()});
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_THAT(listed.standardOutput, HasSubstr("bin/busybox\n")) << running;
    EXPECT_THAT(listed.standardOutput, HasSubstr("data/tree/sub/b.txt\n")) << running;
    EXPECT_THAT(listed.standardOutput, HasSubstr("etc/passwd\n")) << running;
    EXPECT_THAT(listed.standardOutput, testing::Not(HasSubstr("etc/group"))) << running;
  }
  EXPECT_EQ(status("worker"), RuntimeStatus::stopped);
  EXPECT_THAT(causeOf([&] { client.stats("worker"); }), HasSubstr("is not running"));
}

// The server is killed while two containers run, one attached to its
// client and one detached, each printing a line every 100 ms: they run on,
// their output still logged and passed to the client while the server is
// down, and the restarted server finds them running, hands out the whole
// logs and stops them.
TEST_F(ContainerRoutes, ContainersOutliveAKilledServer) {
  Pipe attached;
  create("one", {"/bin/sh", "-c", tickingScript});
  auto first = client.bootstrap("one", {std::nullopt, attached.giveWriteEnd()}, {});
  first.start();
  create("two", {"/bin/sh", "-c", tickingScript});
  auto second = client.bootstrap("two", {}, {});
  second.start();
  const auto ticksLogged = [&](const std::string& id) {
    return ticksIn(testsupport::readFile(appRoot_ / "containers" / id / "stdio.log"));
  };
  ASSERT_TRUE(eventually([&] { return ticksLogged("one") >= 3 && ticksLogged("two") >= 3; }, 30s));

  const pid_t server = apiServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }, 30s)) << "the killed server does not end";
  std::map<std::string, int> whileDown;
  for (const std::string id : {"one", "two"}) {
    const int atKill = ticksLogged(id);
    EXPECT_TRUE(eventually([&] { return ticksLogged(id) >= atKill + 5; }, 30s))
        << "nothing logged for " << id << " while the server is down";
    whileDown[id] = ticksLogged(id);
  }
  const std::string shownWhileDown = "tick " + std::to_string(whileDown["one"]) + "\n";
  EXPECT_THAT(testsupport::readArriving(attached.readEnd, shownWhileDown), HasSubstr(shownWhileDown))
      << "the client no longer gets the output";
  start();
  ASSERT_NE(apiServerPid(), server);

  ContainerClient again;
  EXPECT_EQ(again.get("one").status, RuntimeStatus::running);
  EXPECT_EQ(again.get("two").status, RuntimeStatus::running);
  EXPECT_EQ(exec("one", "alive", {"/bin/sh", "-c", "exit 5"}).second, 5);
  // Each log holds every line, those of the time without a server among
  // them, and goes on growing.
  for (const std::string id : {"one", "two"}) {
    const std::string later = "tick " + std::to_string(whileDown[id] + 5) + "\n";
    const auto logged = loggedOutput(id, later);
    EXPECT_GE(ticksIn(logged), whileDown[id] + 5) << id << ": " << logged;
    const auto shown = container({"logs", id});
    EXPECT_EQ(shown.exitStatus, 0) << shown.standardError;
    EXPECT_GE(ticksIn(shown.standardOutput), whileDown[id] + 5) << id << ": " << shown.standardOutput;
  }

  for (const char* id : {"one", "two"}) {
    again.stop(id, ContainerResource::ContainerStopOptions(0, "KILL"));
    EXPECT_EQ(again.get(id).status, RuntimeStatus::stopped) << id;
  }
}

// A `container run` that stays attached is killed: its container runs on,
// its output still logged, and `container logs -f` follows it.
TEST_F(ContainerRoutes, AnAttachedRunOutlivesItsKilledClient) {
  Pipe shown;
  VantrelOS::Command run(CONTAINER_EXECUTABLE, runArguments("ticker", {"/bin/sh", "-c", tickingScript}),
                         VantrelOS::Command::currentEnvironment());
  testsupport::TemporaryDirectory scratch;
  const fs::path errors = scratch / "run-errors";
  const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(errorFile, 0);
  run.stdout = VantrelOS::FileHandle(shown.writeEnd, false);
  run.stderr = VantrelOS::FileHandle(errorFile, false);
  run.start();
  ::close(std::exchange(shown.writeEnd, -1));
  ::close(errorFile);
  // The run pulls and unpacks the image first.
  const auto attached = testsupport::readArriving(shown.readEnd, "tick 3\n", 120s);
  if (ticksIn(attached) < 3) {
    run.kill(SIGKILL);
    run.wait();
    FAIL() << "the attached run shows no output: " << attached << testsupport::readFile(errors);
  }
  ASSERT_EQ(run.kill(SIGKILL).value_or(-1), 0);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  EXPECT_EQ(status("ticker"), RuntimeStatus::running);

  const int atKill = ticksIn(loggedOutput("ticker", "tick " + std::to_string(ticksIn(attached)) + "\n"));
  const std::string later = "tick " + std::to_string(atKill + 10) + "\n";
  const auto logged = loggedOutput("ticker", later);
  EXPECT_GE(ticksIn(logged), atKill + 10) << "the log stopped with the client: " << logged;
  EXPECT_EQ(status("ticker"), RuntimeStatus::running);

  // Followed, the log shows lines as they come.
  Pipe followed;
  VantrelOS::Command follow(CONTAINER_EXECUTABLE, {"logs", "-f", "ticker"},
                            VantrelOS::Command::currentEnvironment());
  follow.stdout = VantrelOS::FileHandle(followed.writeEnd, false);
  follow.start();
  ::close(std::exchange(followed.writeEnd, -1));
  const std::string followedLater = "tick " + std::to_string(ticksIn(logged) + 10) + "\n";
  const auto followedText = testsupport::readArriving(followed.readEnd, followedLater);
  follow.kill(SIGTERM);
  EXPECT_EQ(follow.wait(), 0);
  EXPECT_THAT(followedText, HasSubstr(followedLater));
}

// A container whose runtime service was killed while the server was down is
// found stopped, and what its sandbox left is swept away.
TEST_F(ContainerRoutes, AContainerWhoseServiceWentIsFoundStopped) {
  startSleeping("orphan");
  const pid_t server = apiServerPid();
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  const auto state = launchd::JobStore::open().readState(std::string(runtimeLabelPrefix) + "orphan");
  ASSERT_TRUE(state && state->pid > 0);
  // The service's whole process group; launchd does not start it again.
  ::kill(-state->pid, SIGKILL);
  ::kill(state->pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((::kill(server, 0) == 0 || ::kill(state->pid, 0) == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  start();

  EXPECT_EQ(client.get("orphan").status, RuntimeStatus::stopped);
  client.delete_("orphan", false);
}

TEST_F(ContainerRoutes, PluginsAreListedGotAndRestarted) {
  using ContainerAPIClient::XPCKeys;
  using ContainerAPIClient::XPCRoute;
  ContainerXPC::XPCClient xpc{std::string(ContainerAPIClient::apiServerServiceName)};
  const auto names = [](const std::vector<ContainerPlugin::Plugin>& plugins) {
    std::vector<std::string> found;
    for (const auto& plugin : plugins) found.push_back(plugin.name());
    return found;
  };
  const auto list = xpc.send(ContainerXPC::XPCMessage(XPCRoute::pluginList));
  const auto plugins = ContainerAPIClient::decodeJSON<std::vector<ContainerPlugin::Plugin>>(
      *list.dataNoCopy(XPCKeys::plugins));
  EXPECT_THAT(names(plugins), testing::IsSupersetOf({"container-core-images", "container-runtime-linux"}));

  const auto request = [](std::string_view route, const std::string& name) {
    ContainerXPC::XPCMessage message(route);
    message.set(XPCKeys::pluginName, name);
    return message;
  };
  const auto got = xpc.send(request(XPCRoute::pluginGet, "container-core-images"));
  EXPECT_EQ(ContainerAPIClient::decodeJSON<ContainerPlugin::Plugin>(*got.dataNoCopy(XPCKeys::plugin)).name(),
            "container-core-images");

  // A restarted images service answers again.
  const auto imagesPid = [] {
    const auto state = launchd::JobStore::open().readState("com.veduv.container.container-core-images");
    return state ? state->pid : 0;
  };
  const pid_t before = imagesPid();
  xpc.send(request(XPCRoute::pluginRestart, "container-core-images"));
  EXPECT_NE(imagesPid(), before);
  EXPECT_NO_THROW(ContainerAPIClient::ClientImage::list());

  struct Refusal {
    std::string_view route;
    std::string name;
    std::string error;
  };
  for (const auto& [route, name, error] : std::vector<Refusal>{
           {XPCRoute::pluginGet, "no-such-plugin", "notFound: plugin no-such-plugin not found"},
           {XPCRoute::pluginRestart, "container-runtime-linux",
            "invalidArgument: plugin container-runtime-linux runs one instance per container"},
           {XPCRoute::pluginLoad, "no-such-plugin", "notFound: plugin no-such-plugin not found"},
       })
    EXPECT_THAT(causeOf([&] { xpc.send(request(route, name)); }), HasSubstr(error)) << route;
}

TEST_F(ContainerRoutes, TerminalsDialStateAndReportedEnds) {
  startSleeping("shell");

  // A process on a terminal follows a resize.
  Pipe input;
  Pipe output;
  auto tty = client.createProcess(
      "shell", "tty",
      ContainerResource::ProcessConfiguration(
          "/bin/sh", {"-c", "read line; stty size; echo got:$line"}, {"PATH=/bin"}, "/", true,
          ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}),
      {VantrelOS::FileHandle(std::exchange(input.readEnd, -1), true), output.giveWriteEnd()});
  tty.start();
  tty.resize(VantrelOS::Terminal::Size(120, 40));
  ASSERT_EQ(::write(input.writeEnd, "go\n", 3), 3);
  EXPECT_THAT(testsupport::readArriving(output.readEnd, "got:go"), HasSubstr("40 120"));
  EXPECT_EQ(tty.wait(), 0);

  // The agent inside answers the HTTP/2 preface with its settings frame.
  auto connection = client.dial("shell", Vantrel::Revovid::port);
  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  connection.write(std::span(reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()));
  const auto frame = connection.read(9);
  ASSERT_EQ(frame.size(), 9u);
  EXPECT_EQ(frame[3], 4) << "not a settings frame";
  connection.close();

  using ContainerAPIClient::XPCKeys;
  using ContainerAPIClient::XPCRoute;
  ContainerXPC::XPCClient xpc{std::string(ContainerAPIClient::apiServerServiceName)};
  ContainerXPC::XPCMessage state(XPCRoute::containerState);
  state.set(XPCKeys::id, "shell");
  const auto snapshot = ContainerAPIClient::decodeJSON<ContainerResource::ContainerSnapshot>(
      *xpc.send(state).dataNoCopy(XPCKeys::snapshot));
  EXPECT_EQ(snapshot.id(), "shell");
  EXPECT_EQ(snapshot.status, RuntimeStatus::running);

  // An end reported for an init process that still runs changes nothing.
  ContainerXPC::XPCMessage event(XPCRoute::containerEvent);
  event.set(XPCKeys::id, "shell");
  event.set(XPCKeys::processIdentifier, "shell");
  event.set(XPCKeys::exitCode, std::int64_t(9));
  event.set(XPCKeys::exitedAt, JSONCoding::Date::now());
  xpc.send(event);
  EXPECT_EQ(status("shell"), RuntimeStatus::running);
  EXPECT_EQ(exec("shell", "still", {"/bin/true"}).second, 0);
}

// An init process that cannot start leaves its container stopped, and
// deletable without force.
TEST_F(ContainerRoutes, AnInitThatCannotStartLeavesItsContainerStopped) {
  create("broken", {"/no/such/program"});
  auto init = client.bootstrap("broken", {}, {});
  EXPECT_NE(causeOf([&] { init.start(); }), "no error");
  EXPECT_EQ(status("broken"), RuntimeStatus::stopped);
  client.delete_("broken", false);
  EXPECT_TRUE(client.list(ContainerResource::ContainerListFilters::all).empty());
}

// A share whose files keep their host ids in the guest is the machine
// service's to ask for: from any other client the option is refused, in a
// configuration as in "-v", and nothing is made.
TEST_F(ContainerRoutes, OnlyTheMachineServiceGivesASharedFolderAnOwner) {
  testsupport::TemporaryDirectory host;
  const std::string folder = host.path().string();
  auto asRoot = creationOf("as-root", {"/bin/true"}, {folder + ":/host"});
  asRoot.configuration.mounts.at(0).options.push_back("idmap=0:0");
  const struct {
    std::string name;
    ContainerAPIClient::Utility::ContainerCreation creation;
    ContainerResource::ContainerCreateOptions options;
    std::string refusal;
  } cases[] = {
      {"a share of the configuration", asRoot, ContainerResource::ContainerCreateOptions::default_,
       "invalidArgument: the share option idmap=0:0 on " + folder +
           " is accepted from the machine service only"},
      {"typed with -v", creationOf("typed", {"/bin/true"}, {folder + ":/host:ro,idmap=4242"}),
       ContainerResource::ContainerCreateOptions::default_,
       "invalidArgument: the share option idmap=4242 on " + folder +
           " is accepted from the machine service only"},
      {"the root filesystem", creationOf("rooted", {"/bin/true"}),
       ContainerResource::ContainerCreateOptions(
           false, ContainerResource::Filesystem::virtiofs(folder, "/", {"idmap=0:0"})),
       "invalidArgument: the share option idmap=0:0 on " + folder +
           " is accepted from the machine service only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(causeOf([&] {
                client.create(c.creation.configuration, c.options, c.creation.kernel, c.creation.initImage);
              }),
              c.refusal)
        << c.name;
  }
  EXPECT_TRUE(client.list(ContainerResource::ContainerListFilters::all).empty());
  EXPECT_TRUE(fs::is_empty(apiserver::ResourceStores::containersPath(appRoot_)))
      << "a refused create left its directory";
}

}  // namespace
