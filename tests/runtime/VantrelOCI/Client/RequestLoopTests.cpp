/*
 * Checks what RegistryClient does between a caller's request and the final response: answering
 * authentication challenges, retrying, producing bodies and limiting the size of replies. Most
 * tests start a ScriptedRegistry, whose /plain paths are chosen for the reply they give, and
 * several then read its request log to see how many requests arrived and what they carried. Two
 * tests need no such server: one connects to a closed port, the other runs in an empty network
 * namespace where names can't be resolved.
 */
#include <gtest/gtest.h>

#include "RegistryFixture.h"
#include "ScriptedRegistry.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"

using clienttests::basic;
using clienttests::componentsFor;
using clienttests::ScriptedRegistry;
using VantrelOCI::HttpResponse;
using VantrelOCI::RegistryClient;
using VantrelOCI::RegistryClientError;
using VantrelOCI::RetryOptions;

namespace {

const std::string denied = "access denied or wrong credentials";

// maxRetries counts the attempts after the first, so 3 allows four requests. Without
// onServerErrors the predicate keeps its default, and a response such as 503 is then not retried.
RetryOptions quickRetries(bool onServerErrors) {
  RetryOptions options;
  options.maxRetries = 3;
  options.retryInterval = 1'000'000;  // 1 ms
  if (onServerErrors)
    options.shouldRetry = [](const HttpResponse& response) { return response.statusCode() > 499; };
  return options;
}

// Sends a GET and returns the final status the handler saw.
int statusOf(const RegistryClient& client, const std::string& path,
             RegistryClient::BodyProducer body = nullptr,
             std::optional<std::vector<VantrelOCI::URLQueryItem>> query = std::nullopt) {
  // The handler's result becomes the result of request(). A final 503 reaches the handler and is
  // returned as a number, while a refused login throws before that.
  return client.request(componentsFor(client, path, std::move(query)), "GET", body, std::nullopt,
                        [](HttpResponse& response) { return response.statusCode(); });
}

// The log holds null where a request had no Authorization header. It becomes none here, so that
// the whole sequence compares as plain strings in the order of arrival.
std::vector<std::string> authorizations(const ScriptedRegistry& server, const std::string& path) {
  std::vector<std::string> seen;
  for (const auto& entry : server.requests())
    if (entry["path"] == path)
      seen.push_back(entry["authorization"].is_null() ? "none" : entry["authorization"]);
  return seen;
}

TEST(RequestLoop, BasicChallenge) {
  REQUIRE_SCRIPTED_REGISTRY();
  // The first request goes out without credentials even when the client has some; the challenge
  // brings the second, with user:password in Base64. Wrong credentials end after that one answer
  // although retries are allowed, since the predicate covers only statuses above 499.
  const struct {
    std::string name;
    std::shared_ptr<const VantrelOCI::Authentication> authentication;
    std::vector<std::string> sent;  // Authorization of each request
    bool succeeds;
  } cases[] = {
      {"good credentials", basic("reader", "secret"), {"none", "Basic cmVhZGVyOnNlY3JldA=="}, true},
      {"wrong credentials", basic("reader", "wrong"), {"none", "Basic cmVhZGVyOndyb25n"}, false},
      {"no credentials", nullptr, {"none"}, false},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request log, so the sequence checked below
    // belongs to this case alone.
    ScriptedRegistry server(ScriptedRegistry::withMode("normal"));
    const auto client = server.client(c.authentication, quickRetries(true));
    try {
      EXPECT_EQ(statusOf(*client, "/plain/basic"), 200) << c.name;
      // Reached when no exception was thrown. A refusal goes to the handler below instead, so both
      // ways out are checked against succeeds.
      EXPECT_TRUE(c.succeeds) << c.name;
    } catch (const RegistryClientError& error) {
      EXPECT_FALSE(c.succeeds) << c.name << ": " << error.description();
      EXPECT_EQ(error.reason(), denied) << c.name;
      EXPECT_EQ(error.status().code, 401) << c.name;
      EXPECT_EQ(error.url(), server.url("/plain/basic")) << c.name;
    }
    EXPECT_EQ(authorizations(server, "/plain/basic"), c.sent) << c.name;
  }
}

TEST(RequestLoop, ChallengesOverPlainHTTPAreRefused) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry plain(ScriptedRegistry::plainHTTP());
  const auto insecure = plain.client(basic("reader", "secret"));
  try {
    // The client throws although it holds credentials, and the message names the registry host.
    statusOf(*insecure, "/plain/challenge-200");
    FAIL() << "a challenge over http was accepted";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(error.description(),
              "refusing insecure credential exchange: registry 127.0.0.1 issued an authentication challenge "
              "over an "
              "insecure connection");
  }
  // The same path and credentials over TLS give 200, which shows that the refusal above depends on
  // the connection.
  ScriptedRegistry secure(ScriptedRegistry::withMode("normal"));
  EXPECT_EQ(statusOf(*secure.client(basic("reader", "secret")), "/plain/challenge-200"), 200);
}

TEST(RequestLoop, RefusalWithoutAnyChallenge) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::withMode("normal"));
  try {
    statusOf(*server.client(basic("reader", "secret")), "/plain/no-challenge");
    FAIL() << "accepted";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(error.status().code, 401);
    // The failure to find a challenge does not escape as an exception of its own: its text becomes
    // the reason of the 401 error.
    EXPECT_EQ(error.reason(), R"(invalidArgument: "missing Bearer challenge in WWW-Authenticate header")");
  }
  EXPECT_EQ(server.countOf("/plain/no-challenge"), 1u);
}

TEST(RequestLoop, RetriesResponsesOnlyWhenAsked) {
  REQUIRE_SCRIPTED_REGISTRY();
  // The counts include the first request, so three retries make 4. When the retries are used up,
  // the last 503 goes to the handler like any other response, which is why each case expects 503.
  const struct {
    std::string name;
    std::optional<RetryOptions> options;
    std::size_t requests;
  } cases[] = {
      {"server errors retried", quickRetries(true), 4},
      {"no predicate", quickRetries(false), 1},
      {"no retry options", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    ScriptedRegistry server(ScriptedRegistry::plainHTTP());
    const auto client = server.client(nullptr, c.options);
    EXPECT_EQ(
        statusOf(*client, "/plain/status", nullptr, std::vector<VantrelOCI::URLQueryItem>{{"code", "503"}}),
        503)
        << c.name;
    EXPECT_EQ(server.countOf("/plain/status"), c.requests) << c.name;
  }
}

TEST(RequestLoop, RetriesFailuresToGetAResponse) {
  // With nothing listening on this port, connecting fails before there is a response. Such
  // failures are retried whenever retry options are given, even without a predicate:
  // quickRetries(false) still makes 4 attempts.
  const int closedPort = testsupport::freeLocalPort();
  const struct {
    std::string name;
    std::optional<RetryOptions> options;
    int attempts;
  } cases[] = {
      {"with retry options", quickRetries(false), 4},
      {"without", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const RegistryClient client("127.0.0.1", "http", closedPort, nullptr, std::nullopt, c.options, 1024);
    // There is no server log to count from, so attempts are counted by calls of the body producer,
    // which runs once for each. It returns an empty optional because the GET has no body.
    int produced = 0;
    EXPECT_THROW(statusOf(client, "/v2/",
                          [&] {
                            ++produced;
                            return std::optional<VantrelOCI::HttpRequestBody>();
                          }),
                 VantrelOCI::HttpClientError)
        << c.name;
    EXPECT_EQ(produced, c.attempts) << c.name;
  }
}

TEST(RequestLoop, BodyIsProducedForEveryAttemptAndItsFailureEndsTheCall) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  const auto client = server.client(nullptr, quickRetries(true));
  int produced = 0;
  const auto body = [&]() -> std::optional<VantrelOCI::HttpRequestBody> {
    // The first call supplies ab, the server answers 503 and the predicate asks for a retry; the
    // second call throws. The exception has to reach the caller unchanged instead of being taken
    // for a connection failure and retried.
    if (++produced == 2) throw std::runtime_error("body source gone");
    return VantrelOCI::HttpRequestBody::fromBytes({'a', 'b'});
  };
  try {
    client->request(
        componentsFor(*client, "/plain/status", std::vector<VantrelOCI::URLQueryItem>{{"code", "503"}}),
        "PUT", body, std::nullopt, [](HttpResponse& response) { return response.statusCode(); });
    FAIL() << "the failing body producer was not reported";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "body source gone");
  }
  // Two bodies were asked for but one request arrived: the producer runs before its request is
  // sent.
  EXPECT_EQ(produced, 2);
  ASSERT_EQ(server.countOf("/plain/status"), 1u);
  EXPECT_EQ(server.requests().front()["body"], "ab");
}

TEST(RequestLoop, ComponentsThatFormNoURLSendNothing) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  const auto client = server.client(nullptr);
  try {
    // The path lacks its leading slash, so no URL can be formed. The error names the path alone,
    // and the empty log below shows that it comes before anything is sent.
    statusOf(*client, "v2/");
    FAIL() << "sent";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, "invalid url v2/");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(RequestLoop, RequestBufferLimit) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  const auto client = server.client(nullptr, std::nullopt, 4194304);
  // 5242880 is 5 MiB, above the 4 MiB limit of this client. Both values of declared are tried so
  // that the limit holds for either form of reply.
  const auto query = [](const std::string& size, const std::string& declared) {
    return std::vector<VantrelOCI::URLQueryItem>{{"size", size}, {"declared", declared}};
  };
  EXPECT_THROW(client->requestBuffer(componentsFor(*client, "/plain/bytes", query("5242880", "yes"))),
               VantrelOCI::TooManyBytesError);
  EXPECT_THROW(client->requestBuffer(componentsFor(*client, "/plain/bytes", query("5242880", "no"))),
               VantrelOCI::TooManyBytesError);
  // Exactly 4194304 bytes are still accepted, so the limit is inclusive.
  EXPECT_EQ(client->requestBuffer(componentsFor(*client, "/plain/bytes", query("4194304", "yes"))).size(),
            4194304u);
  // An error status throws even though its body is far below the limit, and the JSON error body
  // becomes the reason.
  try {
    client->requestBuffer(
        componentsFor(*client, "/plain/error-body", std::vector<VantrelOCI::URLQueryItem>{{"size", "20"}}));
    FAIL() << "a 404 was returned as a body";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(error.status().code, 404);
    EXPECT_EQ(error.reason(), R"({"errors":[]})");
  }
}

using testsupport::inEmptyNetworkNamespace;

TEST(RequestLoop, UnresolvableHostIsReportedAtOnce) {
  NARVO_REQUIRE_ROOT();
  // The proxy host appears in the message only when a proxy is set, because then either name may
  // be the one that failed.
  const struct {
    std::optional<std::string> proxy;
    std::string message;
  } cases[] = {
      {std::nullopt, "failed to resolve either repository hostname registry.invalid"},
      {"http://proxy.invalid:3128",
       "failed to resolve either repository hostname registry.invalid or proxy hostname proxy.invalid"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnvironmentVariable proxy("HTTPS_PROXY", c.proxy);
    testsupport::ScopedEnvironmentVariable bypass("NO_PROXY", std::nullopt);
    // Retries are allowed on purpose: finishing in time shows that a failed name lookup is not
    // retried like a refused connection.
    RetryOptions slow;
    slow.maxRetries = 3;
    slow.retryInterval = 60'000'000'000;  // a retry would outlast the test's time limit
    // Built after the two variables are set, because the client takes its proxy from the
    // environment.
    const RegistryClient client("registry.invalid", "https", std::nullopt, nullptr, std::nullopt, slow, 1024);
    inEmptyNetworkNamespace([&] {
      // The exception is caught inside the callback, so it never has to pass through
      // inEmptyNetworkNamespace.
      try {
        client.ping();
        ADD_FAILURE() << "resolved";
      } catch (const VantrelError& error) {
        EXPECT_EQ(error.code, VantrelError::Code::internalError);
        EXPECT_EQ(error.message, c.message);
      }
    });
  }
}

}  // namespace
