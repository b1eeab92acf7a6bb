/*
 * Checks that calls of the client become the right HTTP requests and that answers become values or
 * the right kind of error. A test that needs a server builds a script of answers, starts a
 * ScriptedMonitor with it, points a Client at the monitor's socket and then makes its calls. The
 * script is matched to the calls by position, so both have to keep the same order. What the client
 * sent is read afterwards from monitor.requests(), and failures are caught with thrownBy and
 * examined by kind and cause.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "CloudHypervisor/Client.h"
#include "CloudHypervisor/JSONForms.h"
#include "JSONCoding/FileURL.h"
#include "ScriptedMonitor.h"
#include "Thrown.h"

using namespace CloudHypervisor;
using monitortests::answer;
using monitortests::fixture;
using monitortests::generous;
using monitortests::ScriptedMonitor;
using monitortests::text;
using monitortests::underlying;
using VantrelOCI::HttpClientError;

namespace {

const std::string pciAnswer = R"({"id":"_dev1","bdf":"0000:00:07.0"})";

// The same file is also parsed as the expected request body, so a field lost between decoding and
// encoding shows as a difference.
VmConfig fullConfigFixture() {
  return JSONCoding::decode<VmConfig>(fixture("vm-config-full.json"));
}

}  // namespace

TEST(Client, EveryCallIsOneExchange) {
  REQUIRE_SCRIPTED_MONITOR();
  const PciDeviceInfo added{.id = "_dev1", .bdf = "0000:00:07.0"};
  // No body and an empty object are different things: vmBoot sends nothing, while vmAddNet({})
  // sends {}. Options left unset do not appear in the expected JSON, and an empty id is still
  // sent. vmmShutdown gets an answer that is not JSON and must succeed all the same, since it has
  // no result to decode.
  const struct {
    std::string name;
    std::function<void(Client&)> call;
    std::string method;
    std::string path;
    std::optional<nlohmann::json> body;  // none: no body at all
    nlohmann::json answer;
  } cases[] = {
      {"vmCreate", [](Client& c) { c.vmCreate(fullConfigFixture()); }, "PUT", "/api/v1/vm.create",
       nlohmann::json::parse(fixture("vm-config-full.json")), answer(204, "No Content")},
      {"vmBoot", [](Client& c) { c.vmBoot(); }, "PUT", "/api/v1/vm.boot", std::nullopt,
       answer(204, "No Content")},
      {"vmShutdown", [](Client& c) { c.vmShutdown(); }, "PUT", "/api/v1/vm.shutdown", std::nullopt,
       answer(204, "No Content")},
      {"vmPause", [](Client& c) { c.vmPause(); }, "PUT", "/api/v1/vm.pause", std::nullopt,
       answer(204, "No Content")},
      {"vmResume", [](Client& c) { c.vmResume(); }, "PUT", "/api/v1/vm.resume", std::nullopt,
       answer(204, "No Content")},
      {"vmInfo",
       [](Client& c) { EXPECT_EQ(c.vmInfo(), JSONCoding::decode<VmInfo>(fixture("vm-info.json"))); }, "GET",
       "/api/v1/vm.info", std::nullopt, answer(200, "OK", fixture("vm-info.json"))},
      {"vmAddDisk",
       [&](Client& c) { EXPECT_EQ(c.vmAddDisk({.path = "/d.img", .imageType = ImageType::vhdx}), added); },
       "PUT", "/api/v1/vm.add-disk", nlohmann::json{{"path", "/d.img"}, {"image_type", "Vhdx"}},
       answer(200, "OK", pciAnswer)},
      {"vmAddFs",
       [&](Client& c) { EXPECT_EQ(c.vmAddFs({.tag = "t", .socket = "/s", .numQueues = 1}), added); }, "PUT",
       "/api/v1/vm.add-fs", nlohmann::json{{"tag", "t"}, {"socket", "/s"}, {"num_queues", 1}},
       answer(200, "OK", pciAnswer)},
      {"vmAddNet", [&](Client& c) { EXPECT_EQ(c.vmAddNet({}), added); }, "PUT", "/api/v1/vm.add-net",
       nlohmann::json::object(), answer(200, "OK", pciAnswer)},
      {"vmAddVsock",
       [&](Client& c) { EXPECT_EQ(c.vmAddVsock({.cid = 3, .socket = "/v", .iommu = true}), added); }, "PUT",
       "/api/v1/vm.add-vsock", nlohmann::json{{"cid", 3}, {"socket", "/v"}, {"iommu", true}},
       answer(200, "OK", pciAnswer)},
      {"vmRemoveDevice", [](Client& c) { c.vmRemoveDevice("_disk0"); }, "PUT", "/api/v1/vm.remove-device",
       nlohmann::json{{"id", "_disk0"}}, answer(204, "No Content")},
      {"vmRemoveDevice, empty id", [](Client& c) { c.vmRemoveDevice(""); }, "PUT", "/api/v1/vm.remove-device",
       nlohmann::json{{"id", ""}}, answer(204, "No Content")},
      {"vmmPing",
       [](Client& c) {
         EXPECT_EQ(c.vmmPing(), JSONCoding::decode<VmmPingResponse>(fixture("vmm-ping.json")));
       },
       "GET", "/api/v1/vmm.ping", std::nullopt, answer(200, "OK", fixture("vmm-ping.json"))},
      {"vmmShutdown", [](Client& c) { c.vmmShutdown(); }, "PUT", "/api/v1/vmm.shutdown", std::nullopt,
       answer(200, "OK", "ignored")},
      {"vmmInfo",
       [](Client& c) { EXPECT_EQ(c.vmmInfo(), JSONCoding::decode<VmmInfo>(fixture("vmm-info.json"))); },
       "GET", "/api/v1/vmm.info", std::nullopt, answer(200, "OK", fixture("vmm-info.json"))},
  };
  nlohmann::json script = nlohmann::json::array();
  for (const auto& c : cases) script.push_back(c.answer);
  ScriptedMonitor monitor(script);
  Client client(monitor.socketURL(), nullptr, generous);

  for (const auto& c : cases) c.call(client);

  const auto requests = monitor.requests();
  // Has to stop the test on a mismatch, because the loop pairs request i with row i.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& c = cases[i];
    const auto& request = requests[i];
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.target, c.path) << c.name;
    if (c.body) {
      // Compared as parsed JSON, so the order of keys and the spacing do not matter.
      EXPECT_EQ(nlohmann::json::parse(request.body), *c.body) << c.name;
      EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/json"}) << c.name;
    } else {
      EXPECT_EQ(request.body, "") << c.name;
      // A request without a body still states its length, as 0, and names no type.
      EXPECT_EQ(request.values("Content-Length"), std::vector<std::string>{"0"}) << c.name;
      EXPECT_TRUE(request.values("Content-Type").empty()) << c.name;
    }
  }
}

// 299 and 300 are the two sides of the limit: the codes tried from 200 to 299 count as success,
// and 300 fails like 404 or 500.
TEST(Client, StatusRules) {
  REQUIRE_SCRIPTED_MONITOR();
  const struct {
    int status;
    bool succeeds;
  } cases[] = {{200, true},  {201, true},  {204, true},  {299, true},
               {300, false}, {400, false}, {404, false}, {500, false}};
  // Sixteen answers: eight with plain text for vmPause, then the same eight codes with a readable
  // record for vmAddNet.
  nlohmann::json script = nlohmann::json::array();
  for (const auto& c : cases)
    script.push_back(answer(c.status, "Status", "body of " + std::to_string(c.status)));
  for (const auto& c : cases) script.push_back(answer(c.status, "Status", pciAnswer));
  ScriptedMonitor monitor(script);
  Client client(monitor.socketURL(), nullptr, generous);

  for (const auto& c : cases) {
    if (c.succeeds) {
      // The body given here, such as "body of 200", is not JSON, so a call without a result must
      // not try to decode it.
      EXPECT_NO_THROW(client.vmPause()) << c.status;
      continue;
    }
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { client.vmPause(); });
    const auto* http = error.as<Error::Http>();
    ASSERT_NE(http, nullptr) << c.status << ": " << error.description();
    EXPECT_EQ(http->status, (HTTPStatus{c.status, "Status"}));
    EXPECT_EQ(text(http->body), "body of " + std::to_string(c.status));
  }
  // The same rules for calls that decode an answer: a failing status is
  // reported before its body is looked at. A 204 answer has no body by
  // definition, so there is no record to read.
  for (const auto& c : cases) {
    // Comes before the test of succeeds, which is true for 204 as well and would expect a record.
    if (c.status == 204) {
      const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { client.vmAddNet({}); });
      ASSERT_NE(error.as<Error::Decoding>(), nullptr) << error.description();
      EXPECT_TRUE(error.as<Error::Decoding>()->body.empty());
      continue;
    }
    if (c.succeeds) {
      EXPECT_EQ(client.vmAddNet({}).bdf, "0000:00:07.0") << c.status;
      continue;
    }
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { client.vmAddNet({}); });
    ASSERT_NE(error.as<Error::Http>(), nullptr) << c.status << ": " << error.description();
    // pciAnswer would decode without trouble, so an error that holds it shows that the status was
    // decided first.
    EXPECT_EQ(text(error.as<Error::Http>()->body), pciAnswer);
  }
}

TEST(Client, MonitorErrorBodiesAreKeptAsSent) {
  REQUIRE_SCRIPTED_MONITOR();
  const std::string errorText = R"(["Error from API","The VM could not be shut down","VmNotRunning"])";
  // The same error is sent a second time in chunks. The kept body has to be equal both times, with
  // no chunk sizes left in it.
  auto chunked = answer(500, "Internal Server Error", errorText);
  chunked["framing"] = "chunked";
  ScriptedMonitor monitor(nlohmann::json::array({answer(500, "Internal Server Error", errorText), chunked}));
  Client client(monitor.socketURL(), nullptr, generous);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { client.vmShutdown(); });
    ASSERT_NE(error.as<Error::Http>(), nullptr) << error.description();
    EXPECT_EQ(error.as<Error::Http>()->status.code, 500);
    EXPECT_EQ(text(error.as<Error::Http>()->body), errorText);
  }
}

TEST(Client, AnswersThatAreNotTheRecord) {
  REQUIRE_SCRIPTED_MONITOR();
  // The script gives each of these bodies status 200, so the failure comes from the body alone.
  // The rows go from no text and text that is not JSON to valid JSON of the wrong form: a state in
  // the wrong case, a missing bdf, a config without its fields.
  const struct {
    std::string name;
    std::function<void(Client&)> call;
    std::string body;
  } cases[] = {
      {"empty info", [](Client& c) { c.vmInfo(); }, ""},
      {"not JSON", [](Client& c) { c.vmmPing(); }, "pong"},
      {"state in small letters", [](Client& c) { c.vmInfo(); },
       R"({"config":)" + fixture("vm-config-minimal.json") + R"(,"state":"running"})"},
      {"hot-plug answer without bdf", [](Client& c) { c.vmAddDisk({.path = "/d"}); }, R"({"id":"_disk1"})"},
      {"monitor info with a broken config", [](Client& c) { c.vmmInfo(); }, R"({"version":"1","config":{}})"},
  };
  nlohmann::json script = nlohmann::json::array();
  for (const auto& c : cases) script.push_back(answer(200, "OK", c.body));
  // One answer more than there are rows, for the vmBoot at the end.
  script.push_back(answer(204, "No Content"));
  ScriptedMonitor monitor(script);
  Client client(monitor.socketURL(), nullptr, generous);
  for (const auto& c : cases) {
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { c.call(client); });
    const auto* decoding = error.as<Error::Decoding>();
    ASSERT_NE(decoding, nullptr) << c.name << ": " << error.description();
    EXPECT_EQ(text(decoding->body), c.body) << c.name;
    // The decoder's own error is kept as the cause, next to the raw body.
    EXPECT_NE(underlying<JSONCoding::DecodingError>(error), nullptr) << c.name;
  }
  // A failed call leaves the client as it was.
  EXPECT_NO_THROW(client.vmBoot());
}

// The first part needs no monitor: a wrong URL is refused by the constructor. A bare path, another
// scheme and a file URL with a host are all turned down, and the error holds the text as it was
// given.
TEST(Client, SocketLocation) {
  for (const std::string url : {"http://localhost/run/vmm.sock", "/run/vmm.sock",
                                "file://elsewhere/run/vmm.sock", "unix:///run/vmm.sock"}) {
    const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { Client(url, nullptr, generous); });
    const auto* invalid = error.as<Error::InvalidSocketPath>();
    ASSERT_NE(invalid, nullptr) << url;
    EXPECT_EQ(invalid->path, url);
  }

  // A socket that is not there is only found out by the first call.
  testsupport::TemporaryDirectory directory;
  Client client(JSONCoding::fileURLString(directory / "missing.sock"), nullptr, generous);
  const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { client.vmmPing(); });
  EXPECT_NE(error.as<Error::Transport>(), nullptr) << error.description();
}

TEST(Client, PercentEscapesInTheSocketURLAreDecoded) {
  REQUIRE_SCRIPTED_MONITOR();
  ScriptedMonitor monitor(nlohmann::json::array({answer(200, "OK", R"({"version":"40.0"})")}));
  const auto spaced = monitor.socketPath().parent_path() / "api socket";
  // A link with a space in its name leads to the real socket. Its URL has %20 there, so the call
  // gets through only if the client turns that back into a space before connecting.
  std::filesystem::create_symlink(monitor.socketPath(), spaced);
  const auto url = JSONCoding::fileURLString(spaced);
  ASSERT_NE(url.find("%20"), std::string::npos);
  Client client(url, nullptr, generous);
  EXPECT_EQ(client.vmmPing().version, "40.0");
}

TEST(Client, ShutdownRefusesLaterCalls) {
  REQUIRE_SCRIPTED_MONITOR();
  ScriptedMonitor monitor(nlohmann::json::array({answer(204, "No Content")}));
  Client client(monitor.socketURL(), nullptr, generous);
  client.vmBoot();
  client.shutdown();
  // Shutting down twice must not throw.
  client.shutdown();
  const auto error = testsupport::thrownBy<CloudHypervisor::Error>([&] { client.vmBoot(); });
  ASSERT_NE(underlying<HttpClientError>(error), nullptr) << error.description();
  EXPECT_EQ(underlying<HttpClientError>(error)->kind(), HttpClientError::Kind::shutDown);
  // Still one: the refused call did not reach the monitor.
  EXPECT_EQ(monitor.requests().size(), 1u);
}

TEST(Client, CallsFromManyThreads) {
  REQUIRE_SCRIPTED_MONITOR();
  constexpr int callers = 8;
  nlohmann::json script = nlohmann::json::array();
  for (int i = 0; i < callers; ++i) {
    auto slow = answer(200, "OK", R"({"version":"40.0"})");
    // The wait before the body keeps exchanges open long enough to overlap. The answers are alike,
    // so it does not matter which caller gets which.
    slow["delayBeforeBody"] = 0.05;
    script.push_back(slow);
  }
  ScriptedMonitor monitor(script);
  Client client(monitor.socketURL(), nullptr, generous);
  std::vector<std::string> versions(callers);
  {
    // The threads are joined when this block ends. Without the block, the checks below would read
    // versions while callers may still write to it. Each caller writes to its own element of a
    // vector that does not grow, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i)
      threads.emplace_back([&, i] {
        // An exception leaving a thread would end the whole process; its text is stored instead
        // and shows up in the comparison.
        try {
          versions[i] = client.vmmPing().version;
        } catch (const std::exception& error) {
          versions[i] = error.what();
        }
      });
  }
  EXPECT_EQ(versions, std::vector<std::string>(callers, "40.0"));
  EXPECT_EQ(monitor.requests().size(), static_cast<std::size_t>(callers));
}
