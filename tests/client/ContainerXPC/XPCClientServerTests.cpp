/*
 * Runs a client against a real server process and checks what crosses the connection: replies,
 * errors, descriptors, time-outs and disconnects. The fixture starts the server under one service
 * name and keeps its log in a scratch directory; the tests connect by that name and steer the
 * server through routes and small marker files. Timing matters throughout: a test first waits for
 * a sign that the server has reached a state, then acts. Two tests use an anonymous listener
 * inside the test process instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "../../host/xpc/XPCTestSupport.h"
#include "ContainerXPC/XPCClient.h"
#include "ContainerXPC/XPCServer.h"
#include "Thrown.h"
#include "xpc/RuntimeDirectory.h"

using namespace ContainerXPC;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes one character after the last match, so overlapping matches count too: aa
  // occurs twice in aaa.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Polls `read` until `done` holds for its result, for at most 20 seconds.
std::string waitForFile(const std::filesystem::path& path,
                        const std::function<bool(const std::string&)>& done) {
  std::string content;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    // A file that does not exist yet reads as empty text, so callers can wait for files the server
    // has still to create.
    content = std::filesystem::exists(path) ? testsupport::readFile(path) : "";
    if (done(content)) break;
    std::this_thread::sleep_for(20ms);
  }
  // On time-out this is the last content read and nothing is thrown, so the caller has to check
  // the result.
  return content;
}

// A group of our own under the v1 pids controller, holding the processes
// added to it; they are killed and the group removed when it goes.
class PidsGroup {
 public:
  static constexpr const char* controller = "/sys/fs/cgroup/pids";

  // The process id in the name keeps test runs going on at the same time from sharing a group.
  PidsGroup() : path_(std::string(controller) + "/narvo-test-" + std::to_string(::getpid())) {
    std::filesystem::create_directory(path_);
  }
  ~PidsGroup() {
    // A group with processes in it cannot be removed, so each round tries the removal, kills what
    // is left and waits 10 ms for the processes to go. After 500 rounds, about 5 seconds, it gives
    // up. Passing an error code keeps remove from throwing inside the destructor.
    for (int round = 0; round < 500 && !std::filesystem::remove(path_, ignored_); ++round) {
      std::ifstream procs(path_ / "cgroup.procs");
      for (pid_t pid; procs >> pid;) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }
  // A copy would try to remove the same group a second time.
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  void add(pid_t pid) { write("cgroup.procs", std::to_string(pid)); }
  // Tasks (threads) of the group now.
  int current() const {
    // Stays -1 when the file cannot be opened, so that case differs from an empty group.
    int count = -1;
    std::ifstream(path_ / "pids.current") >> count;
    return count;
  }
  void limit(const std::string& tasks) { write("pids.max", tasks); }

 private:
  void write(const char* file, const std::string& value) {
    std::ofstream out(path_ / file);
    // The kernel refuses a bad value only when the data is really written. Without the flush that
    // would happen in the stream's destructor, after the check below, and the error would be lost.
    out << value << std::flush;
    if (!out) throw std::runtime_error("cannot write " + value + " to " + (path_ / file).string());
  }
  std::filesystem::path path_;
  std::error_code ignored_;
};

class XPCClientServer : public ::testing::Test {
 protected:
  void startServer(const std::vector<std::string>& extra = {}) {
    // The server takes the service name as its first argument, and extra follows it; the test with
    // another user passes a user id that way.
    std::vector<std::string> argv = {XPC_TEST_SERVER, service_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // emplace replaces an earlier process object, so a test can start the service again under the
    // same name.
    server_.emplace(argv, log_);
  }

  XPCMessage request(const char* route) { return XPCMessage(route); }

  std::string serverLog() { return std::filesystem::exists(log_) ? testsupport::readFile(log_) : ""; }

  xpctest::RuntimeDirectory runtime_;
  testsupport::TemporaryDirectory scratch_;
  // Initialised from scratch_, which therefore has to be declared above it.
  std::filesystem::path log_ = scratch_ / "server.log";
  std::string service_ = "dev.orvend.narvo.test-service";
  // Declared last so that it is destroyed first: the process object goes before the directories
  // that hold its log and runtime files.
  std::optional<xpctest::PeerProcess> server_;
};

// The 1500 ms request and the 300 ms request share one client. If the server answered strictly in
// turn, the short one would have to wait behind the long one; here it finishes first.
TEST_F(XPCClientServer, ConcurrentRequestsAreAnsweredOutOfOrder) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  xpctest::Inbox<std::int64_t> finished;
  auto sleeper = [&](std::int64_t ms) {
    // ms is copied because it is a parameter of sleeper, which has returned by the time the thread
    // reads it. The other names belong to the test and live longer.
    return std::async(std::launch::async, [&, ms] {
      auto message = request("sleep");
      message.set("ms", ms);
      finished.push(client->send(message).int64("ms"));
    });
  };
  auto slow = sleeper(1500);
  auto fast = sleeper(300);
  EXPECT_EQ(finished.pop(), 300);
  EXPECT_EQ(finished.pop(), 1500);
  // get() passes on an exception thrown in the thread.
  slow.get();
  fast.get();
}

TEST_F(XPCClientServer, RequestsBeyondTheLimitWaitTheirTurn) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  const std::size_t limit = XPCServer::maxConcurrentRequestsPerConnection;
  const auto started = scratch_ / "started";
  const auto release = scratch_ / "release";
  std::vector<std::future<std::int64_t>> holds;
  // 16 more requests than may run at once, so that some have to queue on the connection.
  for (std::size_t i = 0; i < limit + 16; ++i)
    holds.push_back(std::async(std::launch::async, [&] {
      auto hold = request("hold");
      hold.set("started", started.string());
      hold.set("release", release.string());
      return client->send(hold).int64("running");
    }));
  // Waits until the limit is reached, so the check below does not run while requests are still
  // starting.
  ASSERT_GE(occurrences(waitForFile(started,
                                    [&](const std::string& c) { return occurrences(c, "started") >= limit; }),
                        "started"),
            limit);
  // Give a request beyond the limit the same chance to start.
  std::this_thread::sleep_for(300ms);
  // Exactly the limit and no more, although 16 further requests are waiting.
  EXPECT_EQ(occurrences(testsupport::readFile(started), "started"), limit);
  // The held requests wait for this file; creating it lets them finish and the queued ones take
  // their places.
  testsupport::writeFile(release, "");
  std::int64_t most = 0;
  for (auto& hold : holds) {
    ASSERT_EQ(hold.wait_for(30s), std::future_status::ready);
    most = std::max(most, hold.get());
  }
  // The highest count reported by the replies equals the limit: it was reached and never passed,
  // also while the queue drained.
  EXPECT_EQ(most, static_cast<std::int64_t>(limit));
  // In the end each request has started once, so the waiting ones were delayed and not dropped.
  EXPECT_EQ(occurrences(testsupport::readFile(started), "started"), limit + 16);
}

// Requests whose thread cannot be made (the server's pids limit reached) get
// an error reply; the server lives on and serves later requests.
TEST_F(XPCClientServer, WorkThatCannotStartIsAnsweredWithAnError) {
  NARVO_REQUIRE_ROOT();
  if (!std::filesystem::exists(std::string(PidsGroup::controller) + "/cgroup.procs"))
    GTEST_SKIP() << "needs the v1 pids controller at " << PidsGroup::controller;
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  auto echo = request("echo");
  echo.set("text", "connected");
  // A first exchange shows that the connection works before threads become scarce, so later
  // failures concern the requests and not the connecting.
  ASSERT_EQ(client->send(echo).string("text"), "connected");

  // Held in an optional so that a failure to create or fill the group can be caught and turned
  // into a skip. It goes before the fixture's server object does, so after an early return it also
  // kills the server.
  std::optional<PidsGroup> group;
  try {
    group.emplace();
    group->add(server_->pid());
  } catch (const std::exception& error) {
    GTEST_SKIP() << "cannot make a pids cgroup of our own: " << error.what();
  }
  // The server's present threads already count, so only three more tasks are allowed, far fewer
  // than the 40 requests that follow.
  group->limit(std::to_string(group->current() + 3));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 40; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      auto slow = request("sleep");
      slow.set("ms", std::int64_t{1000});
      try {
        // Success and failure both become text, so the outcomes can be counted in one map.
        return "slept " + std::to_string(client->send(slow).int64("ms"));
      } catch (const VantrelError& error) {
        return error.description();
      }
    }));
  std::map<std::string, int> seen;
  for (auto& answer : answers) {
    // A limited wait, so that a request that gets no answer fails the test instead of blocking it
    // in get().
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    ++seen[answer.get()];
  }
  const std::string refused =
      "internalError: \"cannot start work for the request: Resource temporarily unavailable\"";
  // Indexing with a text that never came gives 0, so a missing outcome shows up as a failed check.
  EXPECT_GE(seen["slept 1000"], 1);
  EXPECT_GE(seen[refused], 1);
  // The two counts have to make up all 40, so no request may end in another way, such as a lost
  // connection.
  EXPECT_EQ(seen["slept 1000"] + seen[refused], 40) << ::testing::PrintToString(seen);

  // Lifts the limit, so the server can make threads again for the last request.
  group->limit("max");
  echo.set("text", "still serving");
  EXPECT_EQ(client->send(echo, 20s).string("text"), "still serving");
  server_->stop();
}

TEST_F(XPCClientServer, TimeOutLeavesTheConnectionUsable) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  auto slow = request("sleep");
  slow.set("ms", std::int64_t{1500});
  const auto start = std::chrono::steady_clock::now();
  auto error = testsupport::thrownBy<VantrelError>([&] { client->send(slow, 300ms); });
  // The reply is due after 1500 ms, so returning within 1400 ms shows that the client gave up by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(error.code, VantrelError::Code::internalError);
  EXPECT_EQ(error.message, "XPC timeout for request to " + service_ + "/sleep");

  // The late reply arrives meanwhile and is dropped; later requests get their own.
  auto echo = request("echo");
  echo.set("text", "after");
  EXPECT_EQ(client->send(echo).string("text"), "after");
  auto wait = request("sleep");
  // About 1200 ms of the first sleep are left, so its reply arrives during this 1600 ms wait.
  // Taken for the wrong request, it would give 1500 here instead of 1600.
  wait.set("ms", std::int64_t{1600});
  EXPECT_EQ(client->send(wait).int64("ms"), 1600);
}

TEST_F(XPCClientServer, TimeOutOfARequestWithoutRouteNamesNil) {
  // An anonymous listener that never answers.
  auto listener = xpc::xpc_connection_create(nullptr, nullptr);
  std::vector<xpc::xpc_connection_t> accepted;
  // The event handler may run on another thread, so the list of connections is guarded.
  std::mutex mutex;
  xpc::xpc_connection_set_event_handler(listener, [&](xpc::xpc_object_t event) {
    if (xpc::xpc_get_type(event) != xpc::XPC_TYPE_CONNECTION) return;
    // The handler ignores what arrives, so the request is accepted but stays unanswered and only
    // the time-out can end it.
    xpc::xpc_connection_set_event_handler(event, [](xpc::xpc_object_t) {});
    xpc::xpc_connection_activate(event);
    std::lock_guard lock(mutex);
    accepted.push_back(event);
  });
  xpc::xpc_connection_activate(listener);
  auto client = std::make_shared<XPCClient>(
      xpc::xpc_connection_create_from_endpoint(xpc::xpc_endpoint_create(listener)), "silent-peer");
  auto error = testsupport::thrownBy<VantrelError>(
      [&] { client->send(XPCMessage(xpc::xpc_dictionary_create_empty()), 200ms); });
  EXPECT_EQ(error.code, VantrelError::Code::internalError);
  EXPECT_EQ(error.message, "XPC timeout for request to silent-peer/nil");
  client->close();
  xpc::xpc_connection_cancel(listener);
  std::lock_guard lock(mutex);
  // The accepted connections are separate objects from the listener and are cancelled one by one.
  for (const auto& connection : accepted) xpc::xpc_connection_cancel(connection);
}

TEST_F(XPCClientServer, ErrorsCrossTheConnection) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  struct Case {
    const char* route;
    const char* code;
    bool cause;
    VantrelError::Code expectedCode;
    const char* expectedMessage;
  };
  // With a cause, its text is added to the message in brackets, as in the exists row. The volume
  // and plain routes end in invalidArgument and unknown. An unknown route is an error reply too
  // and leaves the connection open for the next case.
  const Case cases[] = {
      {"fail", "notFound", false, VantrelError::Code::notFound, "container web not found"},
      {"fail", "exists", true, VantrelError::Code::exists, "container web not found (cause: \"disk full\")"},
      {"volume", "", false, VantrelError::Code::invalidArgument, "name is taken"},
      {"plain", "", false, VantrelError::Code::unknown, "plain failure"},
      {"no-such-route", "", false, VantrelError::Code::unsupported, "unsupported route: no-such-route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + std::string(" ") + c.code);
    auto message = request(c.route);
    // The fields are sent for each route, but the messages expected from the last three rows
    // contain none of them.
    message.set("code", c.code);
    message.set("message", "container web not found");
    message.set("cause", c.cause);
    auto error = testsupport::thrownBy<VantrelError>([&] { client->send(message, 20s); });
    EXPECT_EQ(error.code, c.expectedCode);
    EXPECT_EQ(error.message, c.expectedMessage);
  }
  // No route at all is told apart from an unknown one: invalidArgument here, unsupported above.
  auto noRoute = XPCMessage(xpc::xpc_dictionary_create_empty());
  auto error = testsupport::thrownBy<VantrelError>([&] { client->send(noRoute, 20s); });
  EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
  EXPECT_EQ(error.message, "invalid request");

  // The log is read once without waiting, so the test relies on the server writing each line
  // before it sends the reply.
  const auto log = serverLog();
  EXPECT_NE(log.find("route handler threw an error route=fail error=notFound: \"container web not found\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("invalid request - unsupported route route=no-such-route"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid request - empty route"), std::string::npos) << log;
}

TEST_F(XPCClientServer, DescriptorsPassToTheMessageAndReadersOwnDuplicates) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  testsupport::writeFile(scratch_ / "f", "shared file");
  VantrelOS::FileHandle handle(::open((scratch_ / "f").c_str(), O_RDONLY | O_CLOEXEC), true);
  auto message = request("readfd");
  message.set("fd", handle);
  EXPECT_EQ(handle.fileDescriptor(), -1) << "the sender's descriptor is closed";
  // The request carries the descriptor but not the path, so the text can only have been read
  // through the descriptor that was passed.
  EXPECT_EQ(client->send(message).string("text"), "shared file");

  auto reply = client->send(request("makefds"));
  auto handles = reply.fileHandles("fds");
  // Guards the dereferences below, since the reply might lack the array.
  ASSERT_TRUE(handles);
  // 16 is only an upper bound; the three bytes there are come back, and the order of the array is
  // kept.
  auto one = (*handles)[0].read(16);
  auto two = (*handles)[1].read(16);
  EXPECT_EQ(std::string(one.begin(), one.end()), "one");
  EXPECT_EQ(std::string(two.begin(), two.end()), "two");
}

TEST_F(XPCClientServer, MissingServiceAndClosedClientAreConnectionErrors) {
  // Creating a client for a service that is not running succeeds; the error comes with the first
  // send.
  auto missing = std::make_shared<XPCClient>("dev.orvend.narvo.not-running");
  auto error = testsupport::thrownBy<VantrelError>([&] { missing->send(request("echo")); });
  EXPECT_EQ(error.code, VantrelError::Code::interrupted);
  EXPECT_EQ(error.message, "XPC connection error: Connection invalid");

  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  EXPECT_NO_THROW(client->send(request("echo")));
  // Checked after a completed exchange, when the connection is known to be up.
  EXPECT_EQ(client->remotePid(), server_->pid());
  client->close();
  error = testsupport::thrownBy<VantrelError>([&] { client->send(request("echo")); });
  EXPECT_EQ(error.code, VantrelError::Code::interrupted);
  // Only the start of the message is fixed here; the reason after the prefix is left open.
  EXPECT_EQ(error.message.rfind("XPC connection error: ", 0), 0u);
}

TEST_F(XPCClientServer, SendingFromAnXPCHandlerFailsInsteadOfHanging) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  std::promise<VantrelError> failed;
  xpc::dispatch_async(xpc::dispatch_queue_create("test.handler"), [&] {
    // The send runs inside a block on a dispatch queue, which is where it has to be refused. Its
    // 20 second limit would give another code, internalError, so a mere time-out cannot pass for
    // the refusal.
    failed.set_value(testsupport::thrownBy<VantrelError>([&] { client->send(request("echo"), 20s); }));
  });
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get().code, VantrelError::Code::invalidState);
  // The refusal harms nothing: the same client still works from the test's own thread.
  EXPECT_NO_THROW(client->send(request("echo")));
}

TEST_F(XPCClientServer, StoppedServerInterruptsRequestsInFlight) {
  startServer();
  auto client = std::make_shared<XPCClient>(service_);
  const auto started = scratch_ / "started";
  auto pending = std::async(std::launch::async, [&] {
    auto slow = request("sleep");
    // A minute is far longer than the 20 seconds waited below, so the send cannot end through a
    // normal reply.
    slow.set("ms", std::int64_t{60'000});
    slow.set("started", started.string());
    // Sent without a time limit, so only the loss of the server can end it.
    return testsupport::thrownBy<VantrelError>([&] { client->send(slow); });
  });
  // Stop only once the server is working on the request, so that it is in flight.
  ASSERT_NE(waitForFile(started, [](const std::string& c) { return !c.empty(); }), "");
  server_->stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto error = pending.get();
  EXPECT_EQ(error.code, VantrelError::Code::interrupted);
  EXPECT_EQ(error.message, "XPC connection error: Connection interrupted");
}

TEST_F(XPCClientServer, ClientDisconnectHandlersRunInOrderAndOnlyWhileTheSessionLives) {
  startServer();
  auto queue = xpc::dispatch_queue_create("test.client");
  // The client is given a queue the test can also use, which later lets the test tell when the
  // events have been handled.
  auto client = std::make_shared<XPCClient>(service_, queue);
  auto session = client->openSession();
  auto runs = std::make_shared<xpctest::Inbox<std::string>>();
  // runs is shared by value, so a handler that fires late still has a valid inbox.
  session->onDisconnect([runs] {
    runs->push("A started");
    // The pause gives B time to overtake if the handlers ran side by side; the expected order then
    // would not hold.
    std::this_thread::sleep_for(200ms);
    runs->push("A finished");
  });
  session->onDisconnect([runs] { runs->push("B"); });
  // A completed exchange shows that the connection is up before the server is stopped.
  EXPECT_NO_THROW(session->send(request("echo")));
  server_->stop();
  EXPECT_EQ(runs->pop(), "A started");
  EXPECT_EQ(runs->pop(), "A finished");
  EXPECT_EQ(runs->pop(), "B");

  // A released session runs nothing on the next error.
  startServer();
  auto second = std::make_shared<XPCClient>(service_, queue);
  {
    // The session ends with this block while its client lives on, so the later error reaches a
    // client without that session.
    auto released = second->openSession();
    released->onDisconnect([runs] { runs->push("released session ran"); });
    EXPECT_NO_THROW(released->send(request("echo")));
  }
  server_->stop();
  EXPECT_THROW(second->send(request("echo")), VantrelError);
  // The error event was queued before the failed send's reply; once this
  // block runs on the same queue, the event has been handled.
  std::promise<void> drained;
  xpc::dispatch_async(queue, [&] { drained.set_value(); });
  drained.get_future().wait();
  // Nothing arrives in the inbox, so the handler of the released session did not run.
  EXPECT_FALSE(runs->pop(300ms));
}

TEST_F(XPCClientServer, ServerRunsDisconnectHandlersAfterRequestsInFlight) {
  startServer();
  const auto path = scratch_ / "disconnect";
  {
    auto client = std::make_shared<XPCClient>(service_);
    // This route sets up the disconnect handlers on the server, which write A and B to the file
    // when they run.
    auto watch = request("watch");
    watch.set("path", path.string());
    client->send(watch);
    auto slow = request("sleep");
    slow.set("ms", std::int64_t{500});
    slow.set("path", path.string());
    // The client gives up after 100 ms of 500, which leaves about 400 ms in which the connection
    // closes while the request is still running.
    EXPECT_THROW(client->send(slow, 100ms), VantrelError);  // still running on the server
    client->close();
  }
  // Three lines are awaited and then compared in full: slept has to come first, so the handlers
  // waited for the running request, and A before B keeps their order.
  EXPECT_EQ(waitForFile(path, [](const std::string& c) { return occurrences(c, "\n") >= 3; }),
            "slept\nA\nB\n");
}

TEST_F(XPCClientServer, OnlyAClientClosingBeforeAnyAnswerIsLogged) {
  startServer();
  {
    auto client = std::make_shared<XPCClient>(service_);
    // This client has had an answer, so its closing is normal and must leave no line in the log.
    client->send(request("echo"));
  }
  {
    // Connects and goes away without asking anything.
    VantrelOS::UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A plain socket is used, so the peer leaves without sending a single message; the path is the
    // one on which the service listens.
    const auto path = xpc::serviceSocketPath(service_, false);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Waits for the expected line first, then reads again below, so both a missing and an extra line
  // are noticed.
  auto log = waitForFile(log_, [](const std::string& c) { return occurrences(c, "connection error") >= 1; });
  // Give a wrongly logged normal close the same chance to show up.
  std::this_thread::sleep_for(300ms);
  log = serverLog();
  EXPECT_EQ(occurrences(log, "xpc client handler connection error error=Connection invalid"), 1u) << log;
}

// A server given no log still logs, to standard error: standard output
// belongs to the results of the commands.
TEST(XPCServerLog, WithoutALogErrorsGoToStandardError) {
  // Starts before the server exists, so that whatever it writes is captured.
  testsupport::CapturedStandardStreams captured;
  auto listener = xpc::xpc_connection_create(nullptr, nullptr);
  XPCServer server(listener, {}, nullptr);
  // listen() blocks, so it needs a thread of its own while the test acts as client.
  std::thread serving([&server] { server.listen(); });
  auto client = std::make_shared<XPCClient>(
      xpc::xpc_connection_create_from_endpoint(xpc::xpc_endpoint_create(listener)), "anonymous");
  EXPECT_EQ(testsupport::thrownBy<VantrelError>([&] { client->send(XPCMessage("nowhere"), 20s); }).code,
            VantrelError::Code::unsupported);
  client->close();
  // Ends listen(), without which the join below would wait for ever.
  xpc::xpc_connection_cancel(listener);
  serving.join();
  // Read after the join, when the serving thread can write no more.
  EXPECT_EQ(captured.output(), "");
  EXPECT_NE(captured.error().find("invalid request - unsupported route route=nowhere"), std::string::npos)
      << captured.error();
}

TEST_F(XPCClientServer, RequestsFromAnotherEffectiveUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  const uid_t nobody = 65534;
  // The server runs as nobody in a runtime directory of its own; root reaches it.
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(runtime_.path().c_str(), nobody, nobody), 0);
  startServer({std::to_string(nobody)});
  auto client = std::make_shared<XPCClient>(service_);
  auto touch = request("touch");
  const auto marker = scratch_ / "touched";
  touch.set("path", marker.string());
  auto error = testsupport::thrownBy<VantrelError>([&] { client->send(touch, 20s); });
  // The refusal reaches the client as a reply with its own code, not as a lost connection.
  EXPECT_EQ(error.code, VantrelError::Code::invalidState);
  EXPECT_EQ(error.message, "unauthorized request");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the handler must not run";
  // The log names both user ids: the server as 65534 and the client as root, 0. Even root is
  // refused, since the ids have to match.
  EXPECT_NE(serverLog().find("unauthorized request - uid mismatch server_euid=65534 client_euid=0"),
            std::string::npos)
      << serverLog();
}

}  // namespace
