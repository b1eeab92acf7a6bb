/*
 * Checks single HTTP exchanges over a Unix domain socket: what is sent, how the answer is read in
 * each framing, and which failure comes out as which error. The tests that need a server script a
 * monitor with one answer per expected exchange, in order, and make a client for its socket path.
 * At this level a status such as 404 or 500 is a result; an exception means that the request could
 * not be made or that no acceptable answer came in time. Where a failure has a cause, such as an
 * HttpClientError or a TooManyBytesError, underlying finds it.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "CloudHypervisor/HTTPOverUDSClient.h"
#include "RecordingLogSink.h"
#include "ScriptedMonitor.h"
#include "Thrown.h"

using namespace CloudHypervisor;
using monitortests::answer;
using monitortests::generous;
using monitortests::ScriptedMonitor;
using monitortests::scriptOf;
using monitortests::text;
using monitortests::underlying;
using VantrelOCI::HttpClientError;
using VantrelOCI::HttpHeaders;
using VantrelOCI::TooManyBytesError;

namespace {

// An empty string gives an empty vector, which is a body of no bytes and not the same argument as
// nullopt.
std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

HttpHeaders headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  HttpHeaders result;
  for (const auto& [name, value] : fields) result.add(name, value);
  return result;
}

// sink has to be declared before logger: members are initialised in that order, and the logger is
// built from the sink.
struct RecordingLogger {
  std::shared_ptr<testsupport::RecordingLogSink> sink = std::make_shared<testsupport::RecordingLogSink>();
  std::shared_ptr<spdlog::logger> logger;

  explicit RecordingLogger(spdlog::level::level_enum level)
      : logger(std::make_shared<spdlog::logger>("monitor-test", sink)) {
    logger->set_level(level);
  }
};

}  // namespace

TEST(HTTPOverUDSClient, RequestFields) {
  REQUIRE_SCRIPTED_MONITOR();
  // expectedFields lists only what a row is about, and an empty list of values means that the
  // field must be absent. Content-Length is the client's own: {"id":"x"} gives 10, and no body
  // gives 0 even when the caller says 12. Connection is close despite the caller's keep-alive. A
  // caller's Content-Type replaces the default although its name is in small letters, and of
  // X-Trace and x-trace only the last value is sent.
  const struct {
    std::string name;
    std::string method;
    std::optional<std::vector<std::uint8_t>> body;
    HttpHeaders callerFields;
    std::vector<std::pair<std::string, std::vector<std::string>>> expectedFields;
  } cases[] = {
      {"no body",
       "PUT",
       std::nullopt,
       {},
       {{"Content-Length", {"0"}}, {"Content-Type", {}}, {"Connection", {"close"}}}},
      {"empty body", "PUT", bytes(""), {}, {{"Content-Length", {"0"}}, {"Content-Type", {}}}},
      {"GET without body", "GET", std::nullopt, {}, {{"Content-Length", {"0"}}, {"Content-Type", {}}}},
      {"a body",
       "PUT",
       bytes(R"({"id":"x"})"),
       {},
       {{"Content-Length", {"10"}}, {"Content-Type", {"application/json"}}, {"Transfer-Encoding", {}}}},
      {"the caller's own type",
       "PUT",
       bytes("abc"),
       headers({{"content-type", "text/plain"}}),
       {{"Content-Type", {"text/plain"}}}},
      {"the caller's Connection",
       "GET",
       std::nullopt,
       headers({{"Connection", "keep-alive"}}),
       {{"Connection", {"close"}}}},
      {"the caller's length without body",
       "PUT",
       std::nullopt,
       headers({{"Content-Length", "12"}}),
       {{"Content-Length", {"0"}}}},
      {"the caller's fields of one name",
       "GET",
       std::nullopt,
       headers({{"X-Trace", "1"}, {"x-trace", "2"}}),
       {{"X-Trace", {"2"}}}},
  };
  nlohmann::json script = nlohmann::json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) script.push_back(answer(204, "No Content"));
  ScriptedMonitor monitor(script);
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);

  for (const auto& c : cases) client.send(c.method, "/api/v1/vm.boot", c.body, c.callerFields);

  const auto requests = monitor.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& c = cases[i];
    const auto& request = requests[i];
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.target, "/api/v1/vm.boot") << c.name;
    EXPECT_EQ(request.version, "HTTP/1.1") << c.name;
    EXPECT_EQ(request.values("Connection"), std::vector<std::string>{"close"}) << c.name;
    EXPECT_EQ(request.body, c.body ? text(*c.body) : "") << c.name;
    for (const auto& [name, values] : c.expectedFields)
      EXPECT_EQ(request.values(name), values) << c.name << ": " << name;
  }
}

// Unlike the calls of Client, send judges no status: 404, 500 and 302 come back as responses.
TEST(HTTPOverUDSClient, EveryStatusIsAnAnswer) {
  REQUIRE_SCRIPTED_MONITOR();
  auto withType = answer(500, "Internal Server Error", R"({"error":"VmBoot: InvalidVmState"})");
  withType["headers"] = nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/json"})});
  ScriptedMonitor monitor(
      nlohmann::json::array({answer(404, "Not Found", "no such route"), withType, answer(204, "No Content"),
                             answer(302, "Found", "elsewhere")}));
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);

  const auto notFound = client.send("GET", "/api/v1/vm.info", std::nullopt);
  EXPECT_EQ(notFound.status, (HTTPStatus{404, "Not Found"}));
  EXPECT_EQ(text(notFound.body), "no such route");

  const auto failed = client.send("PUT", "/api/v1/vm.boot", std::nullopt);
  EXPECT_EQ(failed.status.code, 500);
  EXPECT_EQ(text(failed.body), R"({"error":"VmBoot: InvalidVmState"})");
  // Found in small letters though sent as Content-Type: names are matched without regard to case.
  EXPECT_EQ(failed.headers.first("content-type"), "application/json");

  const auto empty = client.send("PUT", "/api/v1/vm.boot", std::nullopt);
  EXPECT_EQ(empty.status.code, 204);
  EXPECT_TRUE(empty.body.empty());

  EXPECT_EQ(client.send("GET", "/api/v1/vm.info", std::nullopt).status.code, 302);
  // Four sends, four requests: neither the 302 nor the 500 led to a further one.
  EXPECT_EQ(monitor.requests().size(), 4u);
}

TEST(HTTPOverUDSClient, AnswerFramings) {
  REQUIRE_SCRIPTED_MONITOR();
  const std::string body = R"({"id":"_disk1","bdf":"0000:00:05.0"})";
  // The body has 36 bytes, so chunks of five make seven full ones and one of a single byte. With
  // small writes a line or a chunk arrives in parts, so the reader must not count on getting one
  // whole in a single read.
  const struct {
    std::string name;
    nlohmann::json changes;
  } cases[] = {
      {"declared length", nlohmann::json::object()},
      {"chunked", {{"framing", "chunked"}, {"chunkSize", 5}}},
      {"until the peer closes", {{"framing", "close"}}},
      {"one byte per write", {{"pieceSize", 1}, {"pieceDelay", 0.001}}},
      {"chunked, three bytes per write", {{"framing", "chunked"}, {"pieceSize", 3}, {"pieceDelay", 0.001}}},
  };
  ScriptedMonitor monitor(scriptOf(answer(200, "OK", body), cases));
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);
  for (const auto& c : cases) {
    const auto response = client.send("PUT", "/api/v1/vm.add-disk", bytes(R"({"path":"/d"})"));
    EXPECT_EQ(response.status.code, 200) << c.name;
    EXPECT_EQ(text(response.body), body) << c.name;
  }
}

TEST(HTTPOverUDSClient, BrokenAnswersAreTransportFailures) {
  REQUIRE_SCRIPTED_MONITOR();
  const std::string body = "0123456789abcdef";
  const struct {
    std::string name;
    nlohmann::json changes;
  } cases[] = {
      {"closed in the body", {{"declaredLength", 100}}},
      {"closed in a chunk", {{"framing", "chunked"}, {"chunkSize", 8}, {"truncateAt", 75}}},
      {"closed in the head", {{"truncateAt", 20}}},
      {"bad chunk size", {{"framing", "chunked"}, {"chunkSizeLine", "zz"}}},
      {"chunk size past 64 bits", {{"framing", "chunked"}, {"chunkSizeLine", "10000000000000000"}}},
      {"oversized header field", {{"headerPadding", 400 * 1024}}},
      {"no answer at all", {{"truncateAt", 0}}},
  };
  ScriptedMonitor monitor(scriptOf(answer(200, "OK", body), cases));
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);
  for (const auto& c : cases) {
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>(
        [&] { client.send("GET", "/api/v1/vm.info", std::nullopt); });
    // No part of a body is returned: the call throws even where some bytes had come.
    EXPECT_NE(error.as<Error::Transport>(), nullptr) << c.name << ": " << error.description();
    EXPECT_NE(underlying<HttpClientError>(error), nullptr) << c.name;
  }
}

TEST(HTTPOverUDSClient, NoMoreBodyThanDeclaredIsTaken) {
  REQUIRE_SCRIPTED_MONITOR();
  auto longer = answer(200, "OK", "0123456789");
  // The body has ten bytes but four are declared; what follows the fourth is not part of this
  // answer.
  longer["declaredLength"] = 4;
  ScriptedMonitor monitor(nlohmann::json::array({longer}));
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);
  EXPECT_EQ(text(client.send("GET", "/api/v1/vm.info", std::nullopt).body), "0123");
}

TEST(HTTPOverUDSClient, BodyBound) {
  REQUIRE_SCRIPTED_MONITOR();
  const auto bound = HTTPOverUDSClient::maximumBodySize;
  // Pins the bound at 16777216 bytes, so changing the constant also means changing this test.
  ASSERT_EQ(bound, 16u * 1024 * 1024);
  // The body is described as a letter and a count, ["x", size], so the script stays small while
  // the answer is large.
  const auto sized = [](std::uint64_t size, nlohmann::json framing) {
    framing["bodyRepeat"] = {"x", size};
    return framing;
  };
  // The bound itself is allowed and one byte more, 16777217, is not. A declared length can be
  // refused before the body is read; in the other two framings the size is known only by counting.
  // All three have to end in the same error.
  const struct {
    std::string name;
    std::uint64_t size;
    nlohmann::json changes;
  } cases[] = {
      {"declared, at the bound", bound, sized(bound, nlohmann::json::object())},
      {"undeclared, at the bound", bound, sized(bound, {{"framing", "close"}})},
      {"declared, one more", bound + 1, sized(bound + 1, nlohmann::json::object())},
      {"undeclared, one more", bound + 1, sized(bound + 1, {{"framing", "close"}})},
      {"chunked, one more", bound + 1, sized(bound + 1, {{"framing", "chunked"}, {"chunkSize", 65536}})},
  };
  ScriptedMonitor monitor(scriptOf(answer(200, "OK"), cases));
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);
  for (const auto& c : cases) {
    if (c.size <= bound) {
      EXPECT_EQ(client.send("GET", "/api/v1/vm.info", std::nullopt).body.size(), c.size) << c.name;
      continue;
    }
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>(
        [&] { client.send("GET", "/api/v1/vm.info", std::nullopt); });
    ASSERT_NE(error.as<Error::Transport>(), nullptr) << c.name;
    const auto* tooMany = underlying<TooManyBytesError>(error);
    ASSERT_NE(tooMany, nullptr) << c.name << ": " << error.description();
    EXPECT_EQ(tooMany->limit(), bound) << c.name;
  }
}

TEST(HTTPOverUDSClient, Deadline) {
  REQUIRE_SCRIPTED_MONITOR();
  auto lateHead = answer(200, "OK", "{}");
  lateHead["delayBeforeHead"] = 30;
  auto stalledBody = answer(200, "OK", "{}");
  stalledBody["delayBeforeBody"] = 30;
  // The two slow answers are meant for hasty, in this order, and the third is left for patient.
  ScriptedMonitor monitor(nlohmann::json::array({lateHead, stalledBody, answer(200, "OK", "{}")}));

  HTTPOverUDSClient hasty(monitor.socketPath(), nullptr, std::chrono::milliseconds(300));
  for (const auto* name : {"late head", "stalled body"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>(
        [&] { hasty.send("GET", "/api/v1/vmm.ping", std::nullopt); });
    const auto* cause = underlying<HttpClientError>(error);
    ASSERT_NE(cause, nullptr) << name << ": " << error.description();
    EXPECT_EQ(cause->kind(), HttpClientError::Kind::timedOut) << name;
    // Twenty seconds leave room for a slow machine and are still below the delay of 30, so a
    // client that simply waited for the answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << name;
  }

  // A time-out beyond what the clock can count means no deadline to speak of.
  HTTPOverUDSClient patient(monitor.socketPath(), nullptr, std::chrono::nanoseconds::max());
  // nanoseconds::max() is about 292 years. Added to the current time it can overflow a 64-bit
  // count of nanoseconds, and a deadline that wrapped into the past would end the call at once.
  EXPECT_EQ(patient.send("GET", "/api/v1/vmm.ping", std::nullopt).status.code, 200);
}

TEST(HTTPOverUDSClient, NoServer) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "not-a-socket", "");
  // Nothing at the path, and a plain file where a socket should be: the constructor takes both,
  // and the failure comes with the first send.
  for (const auto& path : {directory / "missing.sock", directory / "not-a-socket"}) {
    HTTPOverUDSClient client(path, nullptr, generous);
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>(
        [&] { client.send("GET", "/api/v1/vmm.ping", std::nullopt); });
    EXPECT_NE(underlying<HttpClientError>(error), nullptr) << path << ": " << error.description();
  }
}

// The kind is InvalidSocketPath even where the URI is at fault, with no leading slash or with a
// space in it, and path then holds the socket's path, not the URI.
TEST(HTTPOverUDSClient, NoRequestAddress) {
  // The second row gives the length 8 because a string made from the literal alone would end at
  // the NUL: /run/a is six bytes, then come the NUL and b.
  const struct {
    std::string socketPath;
    std::string uri;
  } cases[] = {
      {"", "/api/v1/vmm.ping"},
      {std::string("/run/a\0b", 8), "/api/v1/vmm.ping"},
      {"/run/vmm.sock", "api/v1/vmm.ping"},
      {"/run/vmm.sock", "/api/v1/vmm ping"},
  };
  for (const auto& c : cases) {
    RecordingLogger log(spdlog::level::debug);
    HTTPOverUDSClient client(c.socketPath, log.logger, generous);
    const auto error =
        testsupport::thrownBy<CloudHypervisor::Error>([&] { client.send("GET", c.uri, std::nullopt); });
    const auto* invalid = error.as<Error::InvalidSocketPath>();
    ASSERT_NE(invalid, nullptr) << c.uri << ": " << error.description();
    EXPECT_EQ(invalid->path, c.socketPath);
    // The address is checked before the line that is logged ahead of sending.
    EXPECT_TRUE(log.sink->lines().empty()) << c.uri;
  }
}

TEST(HTTPOverUDSClient, TwoDebugLinesPerExchange) {
  REQUIRE_SCRIPTED_MONITOR();
  auto broken = answer(200, "OK", "{}");
  // The body has two bytes where 50 are declared, so the third exchange fails after its request
  // went out.
  broken["declaredLength"] = 50;
  ScriptedMonitor monitor(
      nlohmann::json::array({answer(204, "No Content"), answer(204, "No Content"), broken}));
  const auto socket = monitor.socketPath().string();

  RecordingLogger debug(spdlog::level::debug);
  HTTPOverUDSClient client(socket, debug.logger, generous);
  client.send("PUT", "/api/v1/vm.boot", std::nullopt);
  EXPECT_EQ(debug.sink->lines(), (std::vector<std::string>{
                                     "HTTPOverUDSClient: PUT /api/v1/vm.boot \u2192 " + socket,
                                     "HTTPOverUDSClient: PUT /api/v1/vm.boot \u2190 204",
                                 }));

  RecordingLogger quiet(spdlog::level::info);
  HTTPOverUDSClient quietClient(socket, quiet.logger, generous);
  EXPECT_EQ(quietClient.send("PUT", "/api/v1/vm.boot", std::nullopt).status.code, 204);
  EXPECT_TRUE(quiet.sink->lines().empty());

  // A failed exchange has only the line before sending.
  RecordingLogger failing(spdlog::level::debug);
  HTTPOverUDSClient failingClient(socket, failing.logger, generous);
  testsupport::thrownBy<CloudHypervisor::Error>(
      [&] { failingClient.send("GET", "/api/v1/vm.info", std::nullopt); });
  EXPECT_EQ(failing.sink->lines(),
            std::vector<std::string>{"HTTPOverUDSClient: GET /api/v1/vm.info \u2192 " + socket});
}

TEST(HTTPOverUDSClient, Shutdown) {
  REQUIRE_SCRIPTED_MONITOR();
  ScriptedMonitor monitor(nlohmann::json::array({answer(200, "OK", "{}")}));
  HTTPOverUDSClient client(monitor.socketPath(), nullptr, generous);
  // Shut down before its first use, and twice: the second call must not throw. The send is then
  // refused without reaching the monitor, as the empty list of requests shows.
  client.shutdown();
  client.shutdown();
  const auto error = testsupport::thrownBy<CloudHypervisor::Error>(
      [&] { client.send("GET", "/api/v1/vmm.ping", std::nullopt); });
  const auto* cause = underlying<HttpClientError>(error);
  ASSERT_NE(cause, nullptr) << error.description();
  EXPECT_EQ(cause->kind(), HttpClientError::Kind::shutDown);
  EXPECT_TRUE(monitor.requests().empty());
}
