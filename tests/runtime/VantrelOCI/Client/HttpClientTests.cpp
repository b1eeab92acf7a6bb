/*
 * Runs HttpClient against real sockets: a scripted registry that answers over plain HTTP or TLS
 * and counts what it receives, and a bare listener that never answers. Tests usually check both
 * ends, the response or error on the client side and the server's request counts, since a request
 * that should never have been sent shows only there. Each test builds its own server and clients,
 * so connections and counts do not carry over between tests. Changes to the environment are scoped
 * to the test that makes them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <stop_token>

#include "RegistryFixture.h"
#include "ScriptedRegistry.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOCI/Client/HttpClient.h"
#include "VantrelOS/UniqueDescriptor.h"

using clienttests::getRequest;
using clienttests::ScriptedRegistry;
using VantrelOCI::HttpClient;
using VantrelOCI::HttpClientError;
using VantrelOCI::TooManyBytesError;

namespace {

// Bodies arrive as bytes; the scripted answers compared here are plain text.
std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Adds a credential that the echo route reports back in its body, so a test can read what the
// server actually received.
VantrelOCI::HttpRequest withAuthorization(const std::string& url) {
  auto request = getRequest(url);
  request.headers.add("Authorization", "Bearer sekrit");
  return request;
}

// Both redirects end at the same server and port. The second spells the host as localhost, and
// that change of name alone must be enough to drop the header; the echo route then answers "none".
TEST(HttpClient, AuthorizationStaysWithItsHostOnRedirects) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  HttpClient http({});
  const std::string port = std::to_string(server.port());
  const struct {
    std::string target;
    std::string seen;
  } cases[] = {
      {"/plain/echo", "Bearer sekrit"},
      {"http://localhost:" + port + "/plain/echo", "none"},
  };
  for (const auto& c : cases) {
    // The header is set on the first request only, so whatever the echo shows was carried along by
    // the client's redirect handling.
    auto response = http.execute(withAuthorization(server.url("/plain/redirect?to=" + c.target)));
    EXPECT_EQ(response.statusCode(), 200) << c.target;
    EXPECT_EQ(text(response.collect(1024)), c.seen) << c.target;
  }
}

TEST(HttpClient, RedirectPolicies) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());

  HttpClient following({});
  try {
    following.execute(getRequest(server.url("/plain/loop")));
    FAIL() << "a redirect loop was followed to its end";
  } catch (const HttpClientError& error) {
    // Running out of redirects is reported as a transfer failure, not as the last 302 response.
    EXPECT_EQ(error.kind(), HttpClientError::Kind::transfer);
  }
  EXPECT_EQ(server.countOf("/plain/loop"), 6u);  // the first request and five redirects

  // With this policy the redirect itself is the result: status 302, the location header untouched,
  // and no request to the target.
  HttpClient::Configuration never;
  never.redirectPolicy = HttpClient::RedirectPolicy::never;
  auto response = HttpClient(never).execute(getRequest(server.url("/plain/redirect?to=/plain/echo")));
  EXPECT_EQ(response.statusCode(), 302);
  EXPECT_EQ(response.headers().first("location"), "/plain/echo");
  EXPECT_EQ(server.countOf("/plain/echo"), 0u);
}

// The first request shows that a redirect within https works with this configuration. The second
// differs in leading to a plain http address, and the zero count at the end proves that the client
// stopped before contacting that server.
TEST(HttpClient, RedirectsFromHttpsNeverLeadToPlainHttp) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry secure(ScriptedRegistry::withMode("normal"));
  ScriptedRegistry plain(ScriptedRegistry::plainHTTP());
  HttpClient::Configuration configuration;
  configuration.tlsConfiguration = secure.tls();
  HttpClient http(configuration);
  EXPECT_EQ(http.execute(getRequest(secure.url("/plain/redirect?to=/plain/echo"))).statusCode(), 200);
  try {
    http.execute(getRequest(secure.url("/plain/redirect?to=" + plain.url("/plain/echo"))));
    FAIL() << "an https request was redirected to plain http";
  } catch (const HttpClientError& error) {
    EXPECT_EQ(error.kind(), HttpClientError::Kind::transfer);
  }
  EXPECT_EQ(plain.countOf("/plain/echo"), 0u);
}

TEST(HttpClient, BodyLimits) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  HttpClient http({});
  // 4194304 bytes. The limit is inclusive: a body of exactly this size is read, and one of 5242880
  // bytes is refused. Both sizes are tried with either value of "declared", so the outcome must
  // not depend on it.
  const std::uint64_t limit = 4 * 1024 * 1024;
  const struct {
    std::string query;
    bool fits;
  } cases[] = {
      {"size=5242880&declared=yes", false},
      {"size=5242880&declared=no", false},
      {"size=4194304&declared=yes", true},
      {"size=4194304&declared=no", true},
  };
  for (const auto& c : cases) {
    auto response = http.execute(getRequest(server.url("/plain/bytes?" + c.query)));
    if (c.fits) {
      EXPECT_EQ(response.collect(limit).size(), limit) << c.query;
    } else {
      try {
        response.collect(limit);
        ADD_FAILURE() << c.query << " was read whole";
      } catch (const TooManyBytesError& error) {
        // The error carries the limit that was passed to collect, not the size of the body.
        EXPECT_EQ(error.limit(), limit);
      }
    }
  }
}

TEST(HttpClient, StreamsBodiesPieceByPiece) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  // The client is a temporary that is gone after this statement, while the body is read
  // afterwards, so a response must be able to outlive the client that made it.
  auto response = HttpClient({}).execute(getRequest(server.url("/plain/bytes?size=3000000")));
  std::uint64_t total = 0;
  std::size_t pieces = 0;
  response.readBody([&](std::span<const std::uint8_t> piece) {
    total += piece.size();
    ++pieces;
  });
  EXPECT_EQ(total, 3000000u);
  // More than one call means that the body was handed over as it came and not gathered into one
  // block first.
  EXPECT_GT(pieces, 1u);
}

// Requests one after another go out on one kept connection, and nothing of
// an earlier request (its Authorization header) rides along on the next.
TEST(HttpClient, LaterRequestsReuseTheConnectionAndNothingElse) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  HttpClient http({});
  // The route's answer identifies the connection it was asked on, so equal answers mean the same
  // connection. The body is read to its end each time, which frees the connection for the next
  // request.
  auto peer = [&] { return text(http.execute(getRequest(server.url("/plain/kept-peer"))).collect(64)); };
  const std::string first = peer();
  EXPECT_EQ(text(http.execute(withAuthorization(server.url("/plain/kept-echo"))).collect(64)),
            "Bearer sekrit");
  // Sent right after the request with the credential; "none" shows that the header was not left
  // behind.
  EXPECT_EQ(text(http.execute(getRequest(server.url("/plain/kept-echo"))).collect(64)), "none");
  EXPECT_EQ(peer(), first);

  // A response still being read holds its connection: a request meanwhile
  // takes another, and both are kept afterwards.
  std::string second;
  {
    auto open = http.execute(getRequest(server.url("/plain/kept-peer")));
    second = peer();
    // Only now is the first body read. The two answers differ because the connection was still
    // taken when the second request went out.
    EXPECT_NE(second, text(open.collect(64)));
  }
  // Either of the two idle connections may serve the next request, so both answers are accepted; a
  // third would mean that neither was kept.
  const std::set<std::string> kept = {first, second};
  EXPECT_TRUE(kept.contains(peer()));

  // A body abandoned half-way costs its connection, not the client's next request.
  http.execute(getRequest(server.url("/plain/bytes?size=3000000"))).readChunk();
  EXPECT_EQ(text(http.execute(getRequest(server.url("/plain/kept-echo"))).collect(64)), "none");
}

// The first half shows that proxy variables in the environment are ignored, the second that a
// configured proxy is used.
TEST(HttpClient, UsesOnlyTheProxyItIsGiven) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::plainHTTP());
  // A proxy variable that curl would follow to a closed port.
  testsupport::ScopedEnvironmentVariable variable(
      "http_proxy", "http://127.0.0.1:" + std::to_string(testsupport::freeLocalPort()));
  // Removed so that a value from the surrounding environment cannot influence the result.
  testsupport::ScopedEnvironmentVariable upper("HTTP_PROXY", std::nullopt);
  auto direct = HttpClient({}).execute(getRequest(server.url("/plain/echo")));
  EXPECT_EQ(direct.statusCode(), 200);

  HttpClient::Configuration viaProxy;
  viaProxy.proxy = HttpClient::Proxy{"127.0.0.1", server.port()};
  // Names under .invalid never resolve, so a 200 is possible only if the request went to the
  // proxy, a role the scripted server plays itself. The host header still names the original
  // target.
  auto proxied = HttpClient(viaProxy).execute(getRequest("http://registry.invalid/plain/echo"));
  EXPECT_EQ(proxied.statusCode(), 200);
  EXPECT_EQ(server.requests().back()["host"], "registry.invalid");
}

TEST(HttpClient, TrustsOnlyTheConfiguredRoots) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::withMode("normal"));
  HttpClient::Configuration trusting;
  trusting.tlsConfiguration = server.tls();
  EXPECT_EQ(HttpClient(trusting).execute(getRequest(server.url("/plain/echo"))).statusCode(), 200);

  // These variables could name a bundle that includes the test server's root, which would let the
  // untrusting client succeed.
  testsupport::ScopedEnvironmentVariable noBundle("SSL_CERT_FILE", std::nullopt);
  testsupport::ScopedEnvironmentVariable noCurlBundle("CURL_CA_BUNDLE", std::nullopt);
  testsupport::ScopedEnvironmentVariable noRequestsBundle("REQUESTS_CA_BUNDLE", std::nullopt);
  EXPECT_THROW(HttpClient({}).execute(getRequest(server.url("/plain/echo"))), HttpClientError);
  // Still the one request of the trusting client: the other failed before its request reached the
  // route.
  EXPECT_EQ(server.countOf("/plain/echo"), 1u);
}

// A socket listening on a free loopback port: the kernel completes the TCP
// handshakes, and nothing ever answers.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into the
  // same address. The conditions run in order and stop at the first failure, leaving port_ at 0,
  // so callers must check valid() before using the port.
  SilentListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket_.valid() || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 4) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }

  bool valid() const { return port_ != 0; }
  int fd() const { return socket_.get(); }
  int port() const { return port_; }

 private:
  // Created before the constructor body runs, which then only has to check that it is valid.
  // Closes itself with the listener.
  VantrelOS::UniqueDescriptor socket_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port_ = 0;
};

TEST(HttpClient, ConnectTimeoutBoundsAHandshakeThatNeverEnds) {
  // The kernel completes the TCP handshake on the listening socket, but
  // nobody ever answers the TLS hello.
  const SilentListener listener;
  ASSERT_TRUE(listener.valid());
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";

  HttpClient::Configuration configuration;
  // TCP connects at once here, so this limit takes effect only if it covers the TLS handshake as
  // well.
  configuration.connectTimeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  try {
    HttpClient(configuration).execute(getRequest(url));
    ADD_FAILURE() << "a silent peer answered";
  } catch (const HttpClientError& error) {
    EXPECT_EQ(error.kind(), HttpClientError::Kind::timedOut) << error.what();
  }
  // Far above the 300 milliseconds, to allow for a slow machine while still catching a limit that
  // is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A server that accepted the request and then goes silent holds the caller
// for ever; only a stop request lets it go.
TEST(HttpClient, AStopRequestEndsAnExchangeWithASilentServer) {
  const SilentListener listener;
  ASSERT_TRUE(listener.valid());

  std::stop_source stop;
  auto request = getRequest("http://127.0.0.1:" + std::to_string(listener.port()) + "/silent");
  request.stop = stop.get_token();
  // The exchange blocks, so it runs on its own thread and reports its ending as text. The
  // cancellation is caught ahead of the general handler, which keeps it apart from ordinary
  // failures.
  auto outcome = std::async(std::launch::async, [&] {
    try {
      HttpClient(HttpClient::Configuration{}).execute(std::move(request));
      return std::string("answered");
    } catch (const VantrelExtras::CancellationError&) {
      return std::string("cancelled");
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  });
  // Once the request is accepted, nothing more comes from this side.
  const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  stop.request_stop();
  // A bounded wait, so that an ignored stop is reported instead of hanging the test. The
  // connection is closed before get(), which would otherwise wait for that exchange without limit.
  const bool ended = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the exchange went on after the stop request";
  ::close(accepted);  // lets a request that ignored the stop end after all
  EXPECT_EQ(outcome.get(), "cancelled");
}

using testsupport::inEmptyNetworkNamespace;

TEST(HttpClient, HostNotFoundIsItsOwnFailure) {
  NARVO_REQUIRE_ROOT();
  // With no network inside the namespace no resolver can be reached, so the outcome does not
  // depend on the machine's DNS setup.
  inEmptyNetworkNamespace([] {
    try {
      HttpClient({}).execute(getRequest("http://registry.invalid/v2/"));
      ADD_FAILURE() << "the name was resolved";
    } catch (const HttpClientError& error) {
      EXPECT_EQ(error.kind(), HttpClientError::Kind::hostNotFound) << error.what();
    }
  });
}

}  // namespace
