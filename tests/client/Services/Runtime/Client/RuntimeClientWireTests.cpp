// RuntimeClient against a scripted runtime service in this process: a named
// service that hands out an endpoint, and the endpoint's routes, which record
// each request and answer as the test says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ContainerXPC/MessageJSON.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/Runtime/Client/RuntimeClient.h"
#include "TestSupport.h"
#include "Thrown.h"
#include "VantrelError/VantrelError.h"
#include "xpc/Connection.h"

namespace {

using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using RuntimeClient::RuntimeKeys;
using RuntimeClient::RuntimeRoutes;
using namespace std::chrono_literals;

// One for the whole test program, on a private runtime directory, never torn
// down: XPCServer's listen() may miss a cancel that races with a client
// connection's end, so a server that is stopped and joined per test hangs
// now and then.
class ScriptedRuntime {
 public:
  using Answer = std::function<XPCMessage(const XPCMessage& request)>;

  // Deliberately leaked: its threads serve until the program ends.
  static ScriptedRuntime& shared() {
    // The first call runs the constructor, which returns once both servers answer or its deadline
    // has passed. Later calls get the same object, so tests share its answers and requests and
    // have to call reset().
    static ScriptedRuntime* const runtime = new ScriptedRuntime();
    return *runtime;
  }

  // Forgets answers and requests; without an endpoint, createEndpoint
  // answers with nothing; it answers after `endpointDelay`.
  void reset(bool handOutEndpoint = true, std::chrono::milliseconds endpointDelay = 0ms) {
    std::lock_guard lock(mutex_);
    answers_.clear();
    requests_.clear();
    handOutEndpoint_ = handOutEndpoint;
    endpointDelay_ = endpointDelay;
  }
  // A second answer for the same route replaces the first. Routes without one get an empty reply.
  void answer(std::string_view route, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[std::string(route)] = std::move(answer);
  }
  // Returns a copy, so a test can look through it while handler threads go on recording. Requests
  // for an endpoint made to the named service are not among them, which is why the first entry is
  // the test's own first call.
  std::vector<XPCMessage> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves the Mach service of sandbox "c1" of runtime "linux".
  ScriptedRuntime() : runtimeDirectory_("XDG_RUNTIME_DIR", directory_.path().string()) {
    // The order below matters: the listener and its endpoint exist before either server thread
    // starts, so the handlers can read endpoint_ without the lock. It is not changed afterwards.
    std::map<std::string, XPCServer::RouteHandler> named;
    named.emplace(std::string(RuntimeRoutes::createEndpoint),
                  XPCServer::route([this](const XPCMessage& request) {
                    bool handOut;
                    std::chrono::milliseconds delay;
                    {
                      // The settings are copied under the lock and the delay is slept outside it.
                      // Otherwise a slow answer would hold up reset() and requests() for its whole
                      // length.
                      std::lock_guard lock(mutex_);
                      handOut = handOutEndpoint_;
                      delay = endpointDelay_;
                    }
                    std::this_thread::sleep_for(delay);
                    auto reply = request.reply();
                    if (handOut) reply.set(RuntimeKeys::runtimeServiceEndpoint, endpoint_);
                    return reply;
                  }));
    // A listener without a name cannot be looked up. Clients reach it through the endpoint made
    // from it, which the named service hands out.
    listener_ = xpc::xpc_connection_create(nullptr, nullptr);
    endpoint_ = xpc::xpc_endpoint_create(listener_);
    std::map<std::string, XPCServer::RouteHandler> routes;
    // The routes share one handler body, which picks the scripted answer by the route named in the
    // request itself.
    for (const auto route : RuntimeRoutes::all)
      routes.emplace(std::string(route), XPCServer::route([this](const XPCMessage& request) {
                       Answer answer;
                       {
                         // Records the request before answering, so a call that fails is still
                         // listed. The answer is copied out and run after the lock is released, so
                         // it may block or call back into this object without a deadlock.
                         std::lock_guard lock(mutex_);
                         requests_.push_back(request);
                         const auto found = answers_.find(*request.string(XPCMessage::routeKey));
                         if (found != answers_.end()) answer = found->second;
                       }
                       return answer ? answer(request) : request.reply();
                     }));
    endpointServer_.emplace(listener_, std::move(routes), spdlog::default_logger());
    namedServer_.emplace(RuntimeClient::RuntimeClient::machServiceLabel("linux", "c1"), std::move(named),
                         spdlog::default_logger());
    // The threads are detached because listen() does not return while the server runs. They use
    // this object, so it has to live as long as they do.
    std::thread([this] { endpointServer_->listen(); }).detach();
    std::thread([this] { namedServer_->listen(); }).detach();
    // Ready once each server has answered a route it does not know.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each attempt connects anew, since the service may not have been registered at the last one.
    // Both loops share the one deadline of 20 seconds. When it passes, the constructor goes on,
    // and the tests then fail on their own calls.
    while (!answers(ContainerXPC::XPCClient(RuntimeClient::RuntimeClient::machServiceLabel("linux", "c1"))) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    while (!answers(ContainerXPC::XPCClient(xpc::xpc_connection_create_from_endpoint(endpoint_), "probe")) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  // "probe" is no known route, so the refusal "unsupported" proves that the server is up and
  // dispatching. Another VantrelError, such as a timeout, means it is not ready yet. The probe
  // reaches no handler and so leaves nothing in requests_.
  static bool answers(const ContainerXPC::XPCClient& client) {
    try {
      client.send(XPCMessage("probe"), 1s);
    } catch (const VantrelError& error) {
      return error.isCode(VantrelError::Code::unsupported);
    }
    return true;
  }

  // Must stay ahead of runtimeDirectory_: members are initialized in the order of declaration, and
  // the variable's value is this directory's path.
  testsupport::TemporaryDirectory directory_;
  testsupport::ScopedEnvironmentVariable runtimeDirectory_;
  // Guards the answers, the requests and the two endpoint settings, which test threads and handler
  // threads both touch.
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<XPCMessage> requests_;
  bool handOutEndpoint_ = true;
  std::chrono::milliseconds endpointDelay_{0};
  xpc::xpc_connection_t listener_;
  xpc::xpc_endpoint_t endpoint_;
  // Optional because the servers can be built only in the constructor's body, once the route maps
  // and the listener are ready.
  std::optional<XPCServer> endpointServer_;
  std::optional<XPCServer> namedServer_;
};

// The cause as "<code>: <message>", or the text of another error.
std::string causeOf(const VantrelError& error) {
  // The cause is an exception pointer, and rethrowing it is the way to see its type. An error
  // without one gives a fixed text, so tests can also assert that nothing was wrapped.
  if (!error.cause) return "(no cause)";
  try {
    std::rethrow_exception(error.cause);
  } catch (const VantrelError& cause) {
    return std::string(cause.code.description()) + ": " + cause.message;
  } catch (const std::exception& cause) {
    return cause.what();
  }
}

// A missing key gives "(absent)" and not an empty string, which keeps it apart from a key with
// empty data.
std::string textOf(const XPCMessage& message, std::string_view key) {
  const auto bytes = message.data(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(absent)";
}

// A pipe's read end as a handle, and its write end, both close-on-exec.
std::pair<VantrelOS::FileHandle, int> pipeEnds() {
  // pipe2() puts the read end in ends[0] and the write end in ends[1]. The write end is returned
  // as a bare descriptor, so the caller has to close it.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  return {VantrelOS::FileHandle(ends[0], true), ends[1]};
}

// Resets the shared service before each test, so no answers, requests or endpoint delay carry over
// from the one before.
class RuntimeClientWire : public ::testing::Test {
 protected:
  void SetUp() override { service.reset(); }
  ScriptedRuntime& service = ScriptedRuntime::shared();
};

TEST(RuntimeProtocol, RoutesKeysAndLabel) {
  // The counts and the first and last entries pin the lists, so adding a route or key means
  // changing this test as well.
  ASSERT_EQ(RuntimeRoutes::all.size(), 16u);
  EXPECT_EQ(RuntimeRoutes::all.front(), "com.veduv.container.runtime/createEndpoint");
  EXPECT_EQ(RuntimeRoutes::all.back(), "com.veduv.container.runtime/snapshotDisk");
  EXPECT_EQ(RuntimeRoutes::fromRawValue("com.veduv.container.runtime/wait"), RuntimeRoutes::wait);
  // Lookup takes the full name, prefix included, and heeds case: "exitedat" below is not
  // "exitedAt".
  EXPECT_EQ(RuntimeRoutes::fromRawValue("wait"), std::nullopt);
  ASSERT_EQ(RuntimeKeys::all.size(), 23u);
  EXPECT_EQ(RuntimeKeys::all.front(), "id");
  EXPECT_EQ(RuntimeKeys::all.back(), "networkBootstrapInfos");
  EXPECT_EQ(RuntimeKeys::fromRawValue("exitedAt"), RuntimeKeys::exitedAt);
  EXPECT_EQ(RuntimeKeys::fromRawValue("exitedat"), std::nullopt);
  EXPECT_EQ(RuntimeClient::RuntimeClient::machServiceLabel("linux", "c1"),
            "com.veduv.container.runtime.linux.c1");
  // An empty runtime name is not dropped but leaves two dots in a row.
  EXPECT_EQ(RuntimeClient::RuntimeClient::machServiceLabel("", "c1"), "com.veduv.container.runtime..c1");
}

TEST_F(RuntimeClientWire, CreateFailsWithoutAnEndpointInTime) {
  {
    // The reply arrives in time but carries no endpoint. The client raises this error itself, so
    // it has no cause.
    service.reset(false);
    const auto error =
        testsupport::thrownBy<VantrelError>([] { RuntimeClient::RuntimeClient::create("c1", "linux", 10s); });
    EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
    EXPECT_EQ(error.message, "failed to get endpoint for runtime service");
    EXPECT_EQ(causeOf(error), "(no cause)");
  }
  {
    // The service waits 1 s and the client 200 ms, so the request times out. Here the client wraps
    // the transport's error and keeps it as the cause, with service and route in its text.
    service.reset(true, 1s);
    const auto error = testsupport::thrownBy<VantrelError>(
        [] { RuntimeClient::RuntimeClient::create("c1", "linux", 200ms); });
    EXPECT_EQ(error.message, "failed to create container c1");
    EXPECT_EQ(causeOf(error),
              "internalError: XPC timeout for request to com.veduv.container.runtime.linux.c1/"
              "com.veduv.container.runtime/createEndpoint");
  }
  // No server has registered the label for runtime "absent". The outer message is the same as for
  // the timeout, and the cause is left unchecked.
  const auto error =
      testsupport::thrownBy<VantrelError>([] { RuntimeClient::RuntimeClient::create("c1", "absent", 10s); });
  EXPECT_EQ(error.message, "failed to create container c1") << "no service at all";
}

TEST_F(RuntimeClientWire, RequestsCarryTheirValues) {
  const auto client = RuntimeClient::RuntimeClient::create("c1", "linux", 10s);
  auto [stdoutHandle, stdoutWriter] = pipeEnds();
  // Read while the handle is still open, for the failure message below.
  const int stdoutFd = stdoutHandle.fileDescriptor();
  // The position in the list decides the stream: 0 is stdin, 1 stdout, 2 stderr. Only stdout is
  // given, so the other two keys must be missing from the request.
  client.bootstrap({std::nullopt, stdoutHandle, std::nullopt}, {RuntimeClient::NetworkBootstrapInfo{"vmnet"}},
                   {{"A", "1"}});
  // bootstrap() uses up the handles it is given. The list holds a copy, yet the caller's handle is
  // closed as well, so closing it again throws.
  EXPECT_THROW(stdoutHandle.close(), std::exception) << "descriptor " << stdoutFd << " is still the caller's";
  client.createProcess(
      "p1",
      ContainerResource::ProcessConfiguration(
          "/bin/true", {}, {}, "/", false, ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}),
      {});
  client.kill("p1", "SIGTERM");
  client.resize("p1", VantrelOS::Terminal::Size(120, 40));
  client.copyIn("/host/a", "/in/a", 0640, true);
  client.stop(ContainerResource::ContainerStopOptions(3, "SIGINT"));
  ::close(stdoutWriter);

  const auto requests = service.requests();
  // Six calls after create(), six requests, in the order of the calls. The indexes below rely on
  // that.
  ASSERT_EQ(requests.size(), 6u);
  const auto& bootstrap = requests[0];
  EXPECT_EQ(bootstrap.string(XPCMessage::routeKey), std::string(RuntimeRoutes::bootstrap));
  EXPECT_FALSE(bootstrap.fileHandle(RuntimeKeys::stdin));
  EXPECT_TRUE(bootstrap.fileHandle(RuntimeKeys::stdout));
  EXPECT_FALSE(bootstrap.fileHandle(RuntimeKeys::stderr));
  EXPECT_EQ(textOf(bootstrap, RuntimeKeys::dynamicEnv), R"({"A":"1"})");
  EXPECT_EQ(textOf(bootstrap, RuntimeKeys::networkBootstrapInfos), R"([{"plugin":"vmnet"}])");
  // Reads the list back with the service's side of the protocol, so writer and reader are checked
  // against each other.
  EXPECT_EQ(RuntimeClient::networkBootstrapInfos(bootstrap).at(0).plugin, "vmnet");

  EXPECT_EQ(RuntimeClient::id(requests[1]), "p1");
  // In a raw string the backslashes are literal: the process configuration travels with its
  // slashes escaped as \/.
  EXPECT_NE(textOf(requests[1], RuntimeKeys::processConfig).find(R"("executable":"\/bin\/true")"),
            std::string::npos)
      << textOf(requests[1], RuntimeKeys::processConfig);
  EXPECT_EQ(requests[2].string(RuntimeKeys::signal), "SIGTERM");
  EXPECT_EQ(requests[3].uint64(RuntimeKeys::width), 120u);
  EXPECT_EQ(requests[3].uint64(RuntimeKeys::height), 40u);
  EXPECT_EQ(requests[4].string(RuntimeKeys::sourcePath), "/host/a");
  EXPECT_EQ(requests[4].string(RuntimeKeys::destinationPath), "/in/a");
  // The mode is octal, as for chmod, and travels as a plain number, 416 in decimal.
  EXPECT_EQ(requests[4].uint64(RuntimeKeys::fileMode), 0640u);
  EXPECT_TRUE(requests[4].boolean(RuntimeKeys::createParents));
  EXPECT_EQ(textOf(requests[5], RuntimeKeys::stopOptions), R"({"timeoutInSeconds":3,"signal":"SIGINT"})");
}

TEST_F(RuntimeClientWire, AFourthStreamIsRefusedBeforeAnythingIsSent) {
  const auto client = RuntimeClient::RuntimeClient::create("c1", "linux", 10s);
  auto [handle, writer] = pipeEnds();
  const int fd = handle.fileDescriptor();
  const auto error = testsupport::thrownBy<VantrelError>([&] {
    // Four entries, counted from 0, so the one refused is 3. It is refused for its position alone,
    // being empty itself.
    client.bootstrap({handle, std::nullopt, std::nullopt, std::nullopt}, {}, {});
  });
  EXPECT_TRUE(error.isCode(VantrelError::Code::invalidArgument));
  EXPECT_EQ(error.message, "invalid fd 3");
  EXPECT_EQ(causeOf(error), "(no cause)");
  EXPECT_TRUE(service.requests().empty());
  // The handle stored before the refusal is closed all the same.
  EXPECT_THROW(handle.close(), std::exception) << "descriptor " << fd << " is still open";
  ::close(writer);
  // The connection still serves.
  client.startProcess("p1");
  // Only startProcess() is on record, which also shows that the refused bootstrap left nothing
  // queued.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(RuntimeClientWire, RepliesAndWhatTheyLack) {
  const auto client = RuntimeClient::RuntimeClient::create("c1", "linux", 10s);

  // A wait reply without values is exit code 0 at the epoch.
  const auto bare = client.wait("p1");
  // No answer is scripted yet, so the reply is empty. The client fills in defaults here, while the
  // calls in the table below treat a missing value as an error.
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(bare.exitedAt, std::chrono::system_clock::time_point());
  service.answer(RuntimeRoutes::wait, [](const XPCMessage& request) {
    auto reply = request.reply();
    reply.set(RuntimeKeys::exitCode, std::int64_t{137});
    reply.set(RuntimeKeys::exitedAt, JSONCoding::Date::fromUnixSeconds(1700000000));
    return reply;
  });
  const auto status = client.wait("p1");
  EXPECT_EQ(status.exitCode, 137);
  EXPECT_EQ(status.exitedAt, std::chrono::system_clock::time_point(1700000000s));

  // Each of these calls needs a value that the unscripted reply lacks. The code is listed per row
  // because state() reports invalidArgument where the other two report internalError.
  const struct {
    const char* what;
    std::function<void()> call;
    VantrelError::Code code;
    std::string message;
  } missing[] = {
      {"dial", [&] { client.dial(1024); }, VantrelError::Code::internalError,
       "failed to get fd for vsock port 1024"},
      {"statistics", [&] { client.statistics(); }, VantrelError::Code::internalError,
       "no statistics data returned"},
      {"state", [&] { client.state(); }, VantrelError::Code::invalidArgument, "no state data returned"},
  };
  for (const auto& each : missing) {
    const auto error = testsupport::thrownBy<VantrelError>(each.call);
    EXPECT_TRUE(error.isCode(each.code)) << each.what;
    EXPECT_EQ(error.message, each.message) << each.what;
  }

  // The service's error is the cause of the client's own.
  service.answer(RuntimeRoutes::start, [](const XPCMessage&) -> XPCMessage {
    throw VantrelError(VantrelError::Code::notFound, "process p9 not found in container c1");
  });
  const auto error = testsupport::thrownBy<VantrelError>([&] { client.startProcess("p9"); });
  EXPECT_TRUE(error.isCode(VantrelError::Code::internalError));
  EXPECT_EQ(error.message, "failed to start process p9 in container c1");
  EXPECT_EQ(causeOf(error), "notFound: process p9 not found in container c1");

  // A dialled descriptor is the caller's own copy.
  auto [readEnd, writeEnd] = pipeEnds();
  // The answer refers to a local of this test and stays registered in the shared service until the
  // next reset(), which the fixture runs before another test sends anything.
  service.answer(RuntimeRoutes::dial, [&, &readEnd = readEnd](const XPCMessage& request) {
    auto reply = request.reply();
    // The reply gets a duplicate, so that closing its handle leaves readEnd open.
    reply.set(RuntimeKeys::fd, VantrelOS::FileHandle(::dup(readEnd.fileDescriptor()), true));
    return reply;
  });
  auto dialled = client.dial(5000);
  // The byte goes in at the pipe's write end and comes out of the dialled handle, so the
  // descriptor that crossed the connection refers to the same pipe.
  ASSERT_EQ(::write(writeEnd, "x", 1), 1);
  EXPECT_EQ(dialled.read(1), std::vector<std::uint8_t>{'x'});
  // Takes the last request because the dial to port 1024 above is on record too.
  EXPECT_EQ(service.requests().back().uint64(RuntimeKeys::port), 5000u);
  ::close(writeEnd);
}

}  // namespace
