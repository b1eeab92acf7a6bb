/*
 * Runs ContainerClient against a fake API server and checks both directions of the exchange: the
 * keys, types and values that go out, and what the caller gets back from a reply, an error, a
 * delay or a dropped connection. A test queues its replies with answer(), starts the server, makes
 * its calls and then inspects the recorded requests. Replies queued for the same route are used up
 * in the order they were queued, so the order of calls has to match. The table tests run one check
 * over many operations, and the others cover timeouts, descriptor ownership and incomplete
 * replies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "ClientTestSupport.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

using namespace ContainerAPIClient;
using namespace ContainerResource;
using namespace clienttests;
using namespace std::chrono_literals;
using testsupport::FakeReply;

namespace {

// The route is appended to this, so a timed out list reads "XPC timeout for request to
// com.veduv.container.apiserver/containerList".
const std::string timeoutPrefix = "XPC timeout for request to com.veduv.container.apiserver/";

// The create test depends on the fixture's contents: its id must be "web" and it must hold the
// path "/srv", whose escaping is checked.
ContainerConfiguration sampleConfiguration() {
  return JSONCoding::decode<ContainerConfiguration>(recordFixture("container-configuration.json"));
}

Vantrel::Kernel sampleKernel() {
  return Vantrel::Kernel("/kernels/vmlinux", Vantrel::SystemPlatform::linuxAmd,
                         Vantrel::Kernel::CommandLine({"console=hvc0"}, {}));
}

// A value of the wrong type is recorded as a failure, but parsing still goes on. Parsing hides how
// the text was escaped, so a check on the exact bytes has to use text() instead.
JSONCoding::Json sentJSON(const testsupport::RecordedRequest& request, const std::string& key) {
  EXPECT_EQ(request.type(key), "data") << key;
  return JSONCoding::parse(request.text(key));
}

// The fixture is a single snapshot with the id "db"; the brackets make it the array that the
// "containers" key carries.
std::string snapshotList() {
  return "[" + recordFixture("container-snapshot.json") + "]";
}

using ContainerClientTest = APIServerTest;

// Two creates, one with all arguments and one with just the required ones, so two replies are
// queued. The second request shows that an omitted argument leaves its key out instead of sending
// an empty value.
TEST_F(ContainerClientTest, CreateSendsItsRecordsAndTheOptionalValuesOnlyWhenGiven) {
  server_.answer("containerCreate", FakeReply());
  server_.answer("containerCreate", FakeReply());
  server_.start();
  ContainerClient client;
  // Zero bytes at both ends and a 0xff, which is not valid UTF-8, show that the data goes out as
  // raw bytes and not as text.
  const std::vector<std::uint8_t> runtimeData{0x00, 0xff, 0x10, 0x00};
  client.create(sampleConfiguration(), ContainerCreateOptions(true, std::nullopt), sampleKernel(),
                "example/init:1", runtimeData);
  client.create(sampleConfiguration(), ContainerCreateOptions::default_, sampleKernel());

  const auto requests = server_.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  const auto& full = requests[0];
  EXPECT_EQ(full.route, "containerCreate");
  EXPECT_EQ(sentJSON(full, "containerConfig")["id"], "web");
  EXPECT_EQ(sentJSON(full, "kernel")["path"], "file:///kernels/vmlinux");
  EXPECT_EQ(sentJSON(full, "kernel")["platform"]["architecture"], "amd64");
  EXPECT_EQ(sentJSON(full, "containerOptions")["autoRemove"], true);
  EXPECT_EQ(full.type("initImage"), "string");
  EXPECT_EQ(full.text("initImage"), "example/init:1");
  EXPECT_EQ(full.type("runtimeData"), "data");
  // The length of 4 is needed: without it the string would end at the leading zero byte and be
  // empty.
  EXPECT_EQ(full.text("runtimeData"), std::string("\x00\xff\x10\x00", 4));
  // Records go out as the platform's default encoder writes them.
  EXPECT_NE(full.text("containerConfig").find(R"("\/srv")"), std::string::npos);

  const auto& bare = requests[1];
  EXPECT_EQ(sentJSON(bare, "containerOptions")["autoRemove"], false);
  EXPECT_FALSE(bare.has("initImage"));
  EXPECT_FALSE(bare.has("runtimeData"));
  // The configuration, the kernel and the options make three; the count would also catch a key
  // that the checks above do not name.
  EXPECT_EQ(bare.values.size(), 3u);
}

// Create adds no message of its own to either failure, so callers can tell a name already in use
// from a lost connection by the code alone.
TEST_F(ContainerClientTest, CreatePassesTheServersErrorAndALostConnectionUnchanged) {
  server_.answer("containerCreate", FakeReply::error("exists", "container web already exists"));
  server_.answer("containerCreate", FakeReply::hangUp());
  server_.start();
  ContainerClient client;
  auto refused = thrownBy(
      [&] { client.create(sampleConfiguration(), ContainerCreateOptions::default_, sampleKernel()); });
  EXPECT_EQ(refused.code, VantrelError::Code::exists);
  EXPECT_EQ(refused.message, "container web already exists");
  EXPECT_FALSE(refused.cause);

  auto lost = thrownBy(
      [&] { client.create(sampleConfiguration(), ContainerCreateOptions::default_, sampleKernel()); });
  EXPECT_EQ(lost.code, VantrelError::Code::interrupted);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(lost.message.rfind("XPC connection error", 0), 0u) << lost.message;
}

// Both list and get use the containerList route, so the four replies serve list, list, get and
// get, in that order. get is a list filtered by a single id.
TEST_F(ContainerClientTest, ListAndGetSendTheFilterAndReadTheSnapshots) {
  server_.answer("containerList", FakeReply().data("containers", snapshotList()));
  server_.answer("containerList", FakeReply());
  server_.answer("containerList", FakeReply().data("containers", snapshotList()));
  server_.answer("containerList", FakeReply().data("containers", "[]"));
  server_.start();
  ContainerClient client;

  // Only the status and the labels are set here; the empty id list still goes out as "ids":[], as
  // the first request check shows.
  auto running = client.list(ContainerListFilters({}, RuntimeStatus::running, {{"tier", "web"}}));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.front().id(), "db");
  EXPECT_TRUE(client.list(ContainerListFilters::all).empty())
      << "a reply without containers is an empty list";
  EXPECT_EQ(client.get("db").id(), "db");
  // The server answers this with an empty array and no error, so notFound comes from the client
  // itself and has no cause.
  auto missing = thrownBy([&] { client.get("gone"); });
  EXPECT_EQ(missing.code, VantrelError::Code::notFound);
  EXPECT_EQ(missing.message, "get failed: container gone not found");
  EXPECT_FALSE(missing.cause);

  const auto requests = server_.requests(4);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(sentJSON(requests[0], "listFilters"),
            JSONCoding::parse(R"({"ids":[],"status":"running","labels":{"tier":"web"}})"));
  // Without a status the key is left out altogether, while the empty labels are still sent as {}.
  EXPECT_EQ(sentJSON(requests[2], "listFilters"), JSONCoding::parse(R"({"ids":["db"],"labels":{}})"));
  EXPECT_EQ(sentJSON(requests[3], "listFilters"), JSONCoding::parse(R"({"ids":["gone"],"labels":{}})"));
}

TEST_F(ContainerClientTest, ListGivesUpAfterTenSeconds) {
  // The reply is held back for longer than the client's limit of ten seconds. A client without
  // that limit would return an empty list after 13 seconds and throw nothing.
  server_.answer("containerList", FakeReply().data("containers", "[]").after(13s));
  server_.start();
  ContainerClient client;
  // steady_clock is used because a change of the system time must not affect the measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto error = thrownBy([&] { client.list(ContainerListFilters::all); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 10s);
  // An upper bound equal to the reply's delay proves that the client gave up by itself and was not
  // released by the late answer.
  EXPECT_LT(waited, 13s);
  EXPECT_EQ(error.message, "failed to list containers");
  // The timeout is wrapped like other list failures, so the route that timed out is found only in
  // the cause.
  EXPECT_EQ(causeOf(error).message, timeoutPrefix + "containerList");
}

// A reply that takes 1.5 seconds must not count as a failure for these operations. The calls run
// one after the other, so the test takes at least 4.5 seconds.
TEST_F(ContainerClientTest, SlowRepliesOfCreateAndCopiesAreAwaited) {
  server_.answer("containerCreate", FakeReply().after(1500ms));
  server_.answer("containerCopyIn", FakeReply().after(1500ms));
  server_.answer("containerCopyOut", FakeReply().after(1500ms));
  server_.start();
  ContainerClient client;
  EXPECT_NO_THROW(client.create(sampleConfiguration(), ContainerCreateOptions::default_, sampleKernel()));
  EXPECT_NO_THROW(client.copyIn("c1", "/host/a", "/ctr/a", 0644, false));
  EXPECT_NO_THROW(client.copyOut("c1", "/ctr/a", "/host/a", false));
}

TEST_F(ContainerClientTest, StreamsGoOutOnlyWhereGivenAndTheCallersCopiesAreClosed) {
  server_.answer("containerBootstrap", FakeReply());
  server_.answer("containerCreateProcess", FakeReply());
  server_.start();
  ContainerClient client;
  Pipe out, err, in;
  // The identities are taken while the test still owns the descriptors, since the client closes
  // them later. They are compared in place of the numbers, because a descriptor passed to another
  // holder can have a different number there.
  const auto outIdentity = testsupport::FakeAPIServer::identity(out.writeEnd.get());
  const auto errIdentity = testsupport::FakeAPIServer::identity(err.writeEnd.get());
  const auto inIdentity = testsupport::FakeAPIServer::identity(in.readEnd.get());
  // release() takes the descriptor out of the Pipe, so that the Pipe does not close the same
  // number a second time.
  VantrelOS::FileHandle outHandle(out.writeEnd.release(), true);
  VantrelOS::FileHandle errHandle(err.writeEnd.release(), true);
  VantrelOS::FileHandle inHandle(in.readEnd.release(), true);

  // The position in the list decides the stream: 0 is stdin, 1 is stdout and 2 is stderr. The
  // nullopt in front keeps the other two in their places and leaves "stdin" out of the request.
  auto init = client.bootstrap("c1", {std::nullopt, outHandle, errHandle}, {{"A", "1"}});
  EXPECT_EQ(init.id(), "c1");
  // The list was built from copies, yet the caller's own handle is closed too and reports -1. A
  // handle given to the client can therefore not be used again after the call.
  EXPECT_EQ(outHandle.fileDescriptor(), -1);
  EXPECT_EQ(errHandle.fileDescriptor(), -1);
  // A list shorter than three is allowed: this one sets stdin, and the streams behind it are not
  // sent. The returned object carries the process id here, whereas bootstrap gives it the
  // container id.
  auto exec = client.createProcess("c1", "p1", sampleProcess(), {inHandle});
  EXPECT_EQ(exec.id(), "p1");
  EXPECT_EQ(inHandle.fileDescriptor(), -1);

  const auto requests = server_.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  const auto& bootstrap = requests[0];
  EXPECT_FALSE(bootstrap.has("stdin"));
  EXPECT_EQ(bootstrap.type("stdout"), "fd");
  EXPECT_EQ(bootstrap.text("stdout"), outIdentity);
  EXPECT_EQ(bootstrap.text("stderr"), errIdentity);
  EXPECT_EQ(sentJSON(bootstrap, "dynamicEnv"), JSONCoding::parse(R"({"A":"1"})"));
  EXPECT_EQ(bootstrap.text("id"), "c1");

  const auto& process = requests[1];
  EXPECT_EQ(process.text("id"), "c1");
  EXPECT_EQ(process.text("processIdentifier"), "p1");
  EXPECT_EQ(sentJSON(process, "processConfig")["executable"], "/bin/sh");
  EXPECT_EQ(process.text("stdin"), inIdentity);
  EXPECT_FALSE(process.has("stdout"));
  EXPECT_FALSE(process.has("stderr"));
}

// The length of the list is what counts: all four entries are empty, yet index 3, the first one
// past stderr, is refused.
TEST_F(ContainerClientTest, AFourthStreamIsRefusedBeforeAnythingIsSent) {
  server_.answer("containerList", FakeReply());
  server_.start();
  ContainerClient client;
  const ContainerClient::Stdio four{std::nullopt, std::nullopt, std::nullopt, std::nullopt};

  auto bootstrap = thrownBy([&] { client.bootstrap("c1", four, {}); });
  EXPECT_EQ(bootstrap.code, VantrelError::Code::invalidArgument);
  EXPECT_EQ(bootstrap.message, "invalid fd 3");
  EXPECT_FALSE(bootstrap.cause);

  auto process = thrownBy([&] { client.createProcess("c1", "p1", sampleProcess(), four); });
  // The same refusal comes back differently from the two calls: bootstrap passes it on as it is,
  // while createProcess wraps it and keeps it as the cause.
  EXPECT_EQ(process.code, VantrelError::Code::internalError);
  EXPECT_EQ(process.message, "failed to create process in container");
  EXPECT_EQ(causeOf(process), VantrelError(VantrelError::Code::invalidArgument, "invalid fd 3"));

  // This call gives the server one request to record. If a refused call had sent something, it
  // would not be the only one.
  client.list(ContainerListFilters::all);
  EXPECT_EQ(server_.onlyRequest().route, "containerList");
}

// Runs a table of calls and compares the complete set of keys of each request, so that an added
// key fails as well as a missing one.
TEST_F(ContainerClientTest, RequestsCarryTheirKeysWithTheirTypes) {
  struct Case {
    const char* route;
    std::function<void(const ContainerClient&)> call;
    std::map<std::string, std::pair<std::string, std::string>> sent;  // key -> type, text
  };
  // Some values are derived: kill names no process, so the container id is also sent as
  // "processIdentifier". The mode 0644 is octal and goes out as 6*64 + 4*8 + 4 = 420. copyOut
  // sends no mode at all.
  const std::vector<Case> cases = {
      {"containerKill",
       [](const ContainerClient& c) { c.kill("c1", "KILL"); },
       {{"id", {"string", "c1"}}, {"processIdentifier", {"string", "c1"}}, {"signal", {"string", "KILL"}}}},
      {"containerDelete",
       [](const ContainerClient& c) { c.delete_("c1", true); },
       {{"id", {"string", "c1"}}, {"forceDelete", {"bool", "true"}}}},
      {"containerDiskUsage", [](const ContainerClient& c) { c.diskUsage("c1"); }, {{"id", {"string", "c1"}}}},
      {"containerLogs", [](const ContainerClient& c) { c.logs("c1"); }, {{"id", {"string", "c1"}}}},
      {"containerDial",
       [](const ContainerClient& c) { c.dial("c1", 8088); },
       {{"id", {"string", "c1"}}, {"port", {"uint64", "8088"}}}},
      {"containerCopyIn",
       [](const ContainerClient& c) { c.copyIn("c1", "/host/a b", "/ctr/a", 0644, true); },
       {{"id", {"string", "c1"}},
        {"sourcePath", {"string", "/host/a b"}},
        {"destinationPath", {"string", "/ctr/a"}},
        {"fileMode", {"uint64", "420"}},
        {"createParents", {"bool", "true"}}}},
      {"containerCopyOut",
       [](const ContainerClient& c) { c.copyOut("c1", "/ctr/a", "/host/a", false); },
       {{"id", {"string", "c1"}},
        {"sourcePath", {"string", "/ctr/a"}},
        {"destinationPath", {"string", "/host/a"}},
        {"createParents", {"bool", "false"}}}},
      {"containerStats", [](const ContainerClient& c) { c.stats("c1"); }, {{"id", {"string", "c1"}}}},
      {"containerExport",
       [](const ContainerClient& c) { c.export_("c1", "/exports/my archive%20.tar"); },
       {{"id", {"string", "c1"}}, {"archive", {"string", "/exports/my archive%20.tar"}}}},
  };
  for (const auto& c : cases) {
    // An empty reply is enough for most routes, but logs, dial and stats throw when their values
    // are missing, so these three get the least that satisfies them.
    FakeReply reply;
    if (std::string(c.route) == "containerLogs") reply.filesHolding("logs", {"", ""});
    if (std::string(c.route) == "containerDial") reply.echoSocket("fd");
    if (std::string(c.route) == "containerStats") reply.data("statistics", R"({"id":"c1"})");
    server_.answer(c.route, reply);
  }
  // stop is kept out of the table because its options are a JSON record, which is compared in
  // parsed form and not as text.
  server_.answer("containerStop", FakeReply());
  server_.start();
  ContainerClient client;
  for (const auto& c : cases) c.call(client);
  client.stop("c1", ContainerStopOptions(9, "SIGINT"));

  // Nine table cases and the stop make ten requests. The calls were made in table order, so a
  // request and its case share the same index.
  const auto requests = server_.requests(cases.size() + 1);
  ASSERT_EQ(requests.size(), cases.size() + 1);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].route);
    EXPECT_EQ(requests[index].route, cases[index].route);
    // The loop below finds missing or changed values; only this count finds keys the table does
    // not list.
    EXPECT_EQ(requests[index].values.size(), cases[index].sent.size());
    for (const auto& [key, typeAndText] : cases[index].sent) {
      EXPECT_EQ(requests[index].type(key), typeAndText.first) << key;
      EXPECT_EQ(requests[index].text(key), typeAndText.second) << key;
    }
  }
  const auto& stop = requests.back();
  EXPECT_EQ(stop.text("id"), "c1");
  EXPECT_EQ(sentJSON(stop, "stopOptions"), JSONCoding::parse(R"({"timeoutInSeconds":9,"signal":"SIGINT"})"));
}

// The relative path is resolved against the current directory of the client's process, as the
// server may run in another one. The space in it must stay unescaped.
TEST_F(ContainerClientTest, ExportSendsAnAbsolutePathForARelativeOne) {
  server_.answer("containerExport", FakeReply());
  server_.start();
  ContainerClient client;
  client.export_("c1", "out dir/c1.tar");
  EXPECT_EQ(server_.onlyRequest().text("archive"),
            (std::filesystem::current_path() / "out dir/c1.tar").string());
}

// Has the server refuse each operation in the table and checks what the caller sees. create and
// diskUsage pass the error on; the others replace it with an internalError of their own and keep
// the server's error as the cause.
TEST_F(ContainerClientTest, ServerErrorsAreWrappedOrPassedAsEachOperationSays) {
  struct Case {
    const char* route;
    std::function<void(const ContainerClient&)> call;
    const char* wrappedAs;  // null: passed on unchanged
  };
  const std::vector<Case> cases = {
      {"containerCreate",
       [](const ContainerClient& c) {
         c.create(sampleConfiguration(), ContainerCreateOptions::default_, sampleKernel());
       },
       nullptr},
      {"containerList", [](const ContainerClient& c) { c.list(ContainerListFilters::all); },
       "failed to list containers"},
      {"containerBootstrap", [](const ContainerClient& c) { c.bootstrap("c1", {}, {}); },
       "failed to bootstrap container"},
      {"containerCreateProcess",
       [](const ContainerClient& c) { c.createProcess("c1", "p1", sampleProcess(), {}); },
       "failed to create process in container"},
      {"containerKill", [](const ContainerClient& c) { c.kill("c1", "TERM"); }, "failed to kill container"},
      {"containerStop", [](const ContainerClient& c) { c.stop("c1"); }, "failed to stop container"},
      {"containerDelete", [](const ContainerClient& c) { c.delete_("c1", false); },
       "failed to delete container"},
      {"containerDiskUsage", [](const ContainerClient& c) { c.diskUsage("c1"); }, nullptr},
      {"containerLogs", [](const ContainerClient& c) { c.logs("c1"); },
       "failed to get logs for container c1"},
      {"containerDial", [](const ContainerClient& c) { c.dial("c1", 8088); },
       "failed to dial port 8088 on container"},
      {"containerCopyIn", [](const ContainerClient& c) { c.copyIn("c1", "/a", "/b", 0600, false); },
       "failed to copy into container c1"},
      {"containerCopyOut", [](const ContainerClient& c) { c.copyOut("c1", "/a", "/b", false); },
       "failed to copy from container c1"},
      {"containerStats", [](const ContainerClient& c) { c.stats("c1"); },
       "failed to get statistics for container c1"},
      {"containerExport", [](const ContainerClient& c) { c.export_("c1", "/x.tar"); },
       "failed to export container"},
  };
  // The route is part of the message, so an error that reached the wrong call would not match.
  for (const auto& c : cases)
    server_.answer(c.route, FakeReply::error("invalidState", std::string(c.route) + " refused"));
  server_.start();
  ContainerClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const VantrelError sent(VantrelError::Code::invalidState, std::string(c.route) + " refused");
    auto error = thrownBy([&] { c.call(client); });
    if (!c.wrappedAs) {
      EXPECT_EQ(error, sent);
      EXPECT_FALSE(error.cause);
      continue;
    }
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    // Code and message now describe the client's operation, so the server's invalidState can be
    // found only through the cause.
    EXPECT_EQ(error.message, c.wrappedAs);
    EXPECT_EQ(causeOf(error), sent);
  }
}

// Covers replies that arrive without an error but lack what the operation needs. The queue order
// matters, since several routes are answered twice with different replies.
TEST_F(ContainerClientTest, RepliesThatLackTheirValues) {
  server_.answer("containerLogs", FakeReply());
  server_.answer("containerLogs", FakeReply().filesHolding("logs", {"only one"}));
  server_.answer("containerDial", FakeReply());
  server_.answer("containerStats", FakeReply());
  server_.answer("containerStats", FakeReply().data("statistics", "{}"));
  server_.answer("containerDiskUsage", FakeReply());
  server_.answer("containerDiskUsage", FakeReply().uint64("containerSize", 1ull << 40));
  server_.start();
  ContainerClient client;

  // The first reply has no files and the second only one. Both give the same error, since logs
  // needs the two descriptors together.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto logs = thrownBy([&] { client.logs("c1"); });
    EXPECT_EQ(logs.message, "failed to get logs for container c1");
    EXPECT_EQ(causeOf(logs), VantrelError(VantrelError::Code::internalError, "no log fds returned"));
  }
  // Unlike a refusal by the server, which is wrapped as "failed to dial port 8088 on container", a
  // reply without a descriptor gives this error directly and without a cause.
  auto dial = thrownBy([&] { client.dial("c1", 8088); });
  EXPECT_EQ(dial, VantrelError(VantrelError::Code::internalError, "failed to get fd for vsock port 8088"));
  EXPECT_FALSE(dial.cause);
  auto noStats = thrownBy([&] { client.stats("c1"); });
  EXPECT_EQ(noStats.message, "failed to get statistics for container c1");
  EXPECT_EQ(causeOf(noStats), VantrelError(VantrelError::Code::internalError, "no statistics data returned"));
  // The record is present but empty, so decoding it fails. The request table gets by with
  // {"id":"c1"}, so the id is the key missed here. The cause is examined as text because causeOf
  // accepts only a VantrelError.
  auto badStats = thrownBy([&] { client.stats("c1"); });
  EXPECT_EQ(badStats.message, "failed to get statistics for container c1");
  EXPECT_NE(describeError(badStats.cause).find("keyNotFound"), std::string::npos)
      << describeError(badStats.cause);
  // A reply without a size counts as zero bytes and is no error, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(client.diskUsage("c1"), 0u);
  // 1 << 40 is 1099511627776, which would be cut to 0 if the size passed through 32 bits.
  EXPECT_EQ(client.diskUsage("c1"), 1ull << 40);
}

// Ownership of received descriptors lies with the returned handles: they stay usable after the
// call and are closed when the handle goes away or is closed.
TEST_F(ContainerClientTest, LogAndDialDescriptorsStayOpenUntilTheCallerLetsGo) {
  server_.answer("containerLogs", FakeReply().filesHolding("logs", {"stdout text", "boot text"}));
  server_.answer("containerDial", FakeReply().echoSocket("fd"));
  server_.answer("containerStats",
                 FakeReply().data("statistics", R"({"id":"c1","memoryUsageBytes":52428800})"));
  server_.start();
  ContainerClient client;

  // Plain numbers are kept outside the block, because the handles that own them are gone when the
  // check is made.
  int logFds[2];
  {
    // The order of the two files is fixed: the container's output comes first and the boot log
    // second.
    auto logs = client.logs("c1");
    logFds[0] = logs[0].fileDescriptor();
    logFds[1] = logs[1].fileDescriptor();
    EXPECT_EQ(readAll(logFds[0]), "stdout text");
    EXPECT_EQ(readAll(logFds[1]), "boot text");
  }
  // This must come before the next call to the client, which may open new descriptors and be given
  // the same numbers again.
  EXPECT_FALSE(testsupport::isOpen(logFds[0]));
  EXPECT_FALSE(testsupport::isOpen(logFds[1]));

  auto socket = client.dial("c1", 80);
  // Other traffic on the connection does not disturb the descriptor.
  EXPECT_EQ(client.stats("c1").memoryUsageBytes, 52428800u);
  const std::string ping = "ping";
  // The server's end sends back what it receives, so reading "ping" again proves that the socket
  // works in both directions.
  ASSERT_EQ(::write(socket.fileDescriptor(), ping.data(), ping.size()), 4);
  char echoed[4];
  ASSERT_EQ(::read(socket.fileDescriptor(), echoed, sizeof echoed), 4);
  EXPECT_EQ(std::string(echoed, 4), "ping");
  // The number is taken before close(), so that it can be looked up afterwards.
  const int socketFd = socket.fileDescriptor();
  socket.close();
  EXPECT_FALSE(testsupport::isOpen(socketFd));
}

}  // namespace
