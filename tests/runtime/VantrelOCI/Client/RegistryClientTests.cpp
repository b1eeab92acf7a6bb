/*
 * Checks how a RegistryClient is set up by its constructors, from an image reference or from a
 * host, and how URLComponents turns into a URL and back. The client tests call nothing that sends
 * a request; they read back the base components, the retry options and the configurations of the
 * two HTTP clients, one for requests and one for tokens. Tests that inspect a built client create
 * a ProxyEnvironment first, so that proxy settings of the machine can't change the result.
 */
#include <gtest/gtest.h>

#include "RegistryFixture.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Reference.h"

using testsupport::ScopedEnvironmentVariable;
using VantrelOCI::RegistryClient;

namespace {

// Clears every proxy variable for the test and sets the given ones.
struct ProxyEnvironment {
  explicit ProxyEnvironment(std::map<std::string, std::string> values) {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      // A name missing from values is passed on as nullopt instead of being skipped; otherwise a
      // proxy set on the machine would stay in force.
      const auto it = values.find(name);
      variables.push_back(std::make_unique<ScopedEnvironmentVariable>(
          name, it == values.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
  }
  // Held for the lifetime of the struct, so a ProxyEnvironment has to be a named local that
  // outlives the code relying on it.
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables;
};

TEST(RegistryClient, FromReference) {
  ProxyEnvironment none({});
  // The insecure flag selects http. A reference without a port leaves the port unset instead of
  // filling in 443, and the Docker Hub domain is replaced by the host that serves its registry.
  const struct {
    std::string reference;
    bool insecure;
    std::string host;
    std::optional<int> port;
    std::string scheme;
  } cases[] = {
      {"registry.example.com/team/app:1.0", false, "registry.example.com", std::nullopt, "https"},
      {"localhost:5000/app@sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true,
       "localhost", 5000, "http"},
      {std::string(VantrelOCI::Reference::dockerHubDomain) + "/library/alpine", false,
       std::string(VantrelOCI::Reference::dockerHubRegistryHost), std::nullopt, "https"},
  };
  for (const auto& c : cases) {
    const RegistryClient client(c.reference, c.insecure, nullptr);
    EXPECT_EQ(client.base().host, c.host) << c.reference;
    EXPECT_EQ(client.base().port, c.port) << c.reference;
    EXPECT_EQ(client.base().scheme, c.scheme) << c.reference;
    EXPECT_EQ(client.clientID(), "vantrel-registry-client");
    EXPECT_EQ(client.bufferSize(), 4194304);
    ASSERT_TRUE(client.retryOptions());
    EXPECT_EQ(client.retryOptions()->maxRetries, 3);
    // The interval is in nanoseconds, so this is one second.
    EXPECT_EQ(client.retryOptions()->retryInterval, 1000000000u);
    EXPECT_TRUE(client.retryOptions()->shouldRetry);
  }
}

TEST(RegistryClient, ReferenceWithoutDomainIsRefused) {
  try {
    // The client refuses a reference without a domain instead of assuming a default registry.
    RegistryClient client("alpine:3", false, nullptr);
    FAIL() << "accepted";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, "invalid domain for image reference alpine:3");
  }
  EXPECT_THROW(RegistryClient("UPPER/Case:tag", false, nullptr), VantrelError);
}

TEST(RegistryClient, FromHost) {
  ProxyEnvironment none({});
  // Built from a host, the client has no retry options unless they are passed in, while the
  // reference constructor supplies its own.
  const RegistryClient plain("r.test", "https", std::nullopt, nullptr, std::nullopt, std::nullopt, 1024);
  EXPECT_EQ(plain.clientID(), "vantrel-registry-client");
  EXPECT_FALSE(plain.retryOptions());
  EXPECT_EQ(plain.client().configuration().redirectPolicy, VantrelOCI::HttpClient::RedirectPolicy::follow);
  EXPECT_EQ(plain.client().configuration().maxRedirects, 5);
  // Token requests don't follow redirects, so they end at the host they were sent to.
  EXPECT_EQ(plain.tokenClient().configuration().redirectPolicy,
            VantrelOCI::HttpClient::RedirectPolicy::never);
  const RegistryClient named("r.test", "https", std::nullopt, nullptr, "my-client", std::nullopt, 1024);
  EXPECT_EQ(named.clientID(), "my-client");
}

TEST(RegistryClient, ProxyFromEnvironment) {
  // The registry's scheme picks the variable: http reads HTTP_PROXY, https reads HTTPS_PROXY. The
  // proxy's own scheme gives the port when its URL has none, 443 or 80. A bypassed host, an
  // unparsable value or a missing registry scheme means no proxy, and the 0 in those rows is not
  // compared.
  const struct {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> scheme;
    std::optional<std::string> proxyHost;
    int proxyPort;
  } cases[] = {
      {"https proxy without port", {{"HTTPS_PROXY", "https://proxy.test"}}, "https", "proxy.test", 443},
      {"http proxy without port", {{"HTTPS_PROXY", "http://proxy.test"}}, "https", "proxy.test", 80},
      {"explicit port wins", {{"HTTPS_PROXY", "https://proxy.test:3128"}}, "https", "proxy.test", 3128},
      {"lower-case variable", {{"https_proxy", "http://low.test:8080"}}, "https", "low.test", 8080},
      {"plain http registry",
       {{"HTTP_PROXY", "http://p.test:1"}, {"HTTPS_PROXY", "http://q.test:2"}},
       "http",
       "p.test",
       1},
      {"bypassed", {{"HTTPS_PROXY", "http://proxy.test"}, {"NO_PROXY", "r.test"}}, "https", std::nullopt, 0},
      {"not a URL", {{"HTTPS_PROXY", "::not a url::"}}, "https", std::nullopt, 0},
      {"no scheme", {{"HTTPS_PROXY", "http://proxy.test"}}, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ProxyEnvironment environment(c.environment);
    const RegistryClient client("r.test", c.scheme, std::nullopt, nullptr, std::nullopt, std::nullopt, 1024);
    const auto& proxy = client.client().configuration().proxy;
    EXPECT_EQ(proxy.has_value(), c.proxyHost.has_value()) << c.name;
    EXPECT_EQ(client.proxyURL().has_value(), c.proxyHost.has_value()) << c.name;
    // A mismatch is already reported above; this guard only keeps an empty optional from being
    // dereferenced.
    if (proxy && c.proxyHost) {
      EXPECT_EQ(proxy->host, *c.proxyHost) << c.name;
      EXPECT_EQ(proxy->port, c.proxyPort) << c.name;
      EXPECT_EQ(client.tokenClient().configuration().proxy->host, *c.proxyHost) << c.name;
    }
  }
}

TEST(URLComponents, FormsAndParsesURLs) {
  VantrelOCI::URLComponents components;
  components.scheme = "https";
  components.host = "r.test";
  components.port = 5000;
  components.path = "/v2/_catalog";
  components.queryItems = std::vector<VantrelOCI::URLQueryItem>{{"n", "100"}, {"last", "a b&c=d+e/f:g"}};
  // Space, &, = and + are escaped because they would split or change the query, while / and : may
  // stand as they are.
  EXPECT_EQ(components.url(), "https://r.test:5000/v2/_catalog?n=100&last=a%20b%26c%3Dd%2Be/f:g");
  const auto back = VantrelOCI::URLComponents::parse(*components.url());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, components);

  // With a host present the path must start with a slash, or v2/ would run into the port.
  components.path = "v2/";
  EXPECT_FALSE(components.url());
  // Without a host, https: followed by //x would make x the host when read back, so no URL is
  // formed.
  components.host.reset();
  components.path = "//x";
  EXPECT_FALSE(components.url());

  const auto ipv6 = VantrelOCI::URLComponents::parse("https://[::1]:8443/token?scope=x");
  ASSERT_TRUE(ipv6);
  // The brackets belong to the URL text and not to the host: parse strips them and url() puts them
  // back.
  EXPECT_EQ(ipv6->host, "::1");
  EXPECT_EQ(ipv6->port, 8443);
  EXPECT_EQ(ipv6->url(), "https://[::1]:8443/token?scope=x");
  EXPECT_FALSE(VantrelOCI::URLComponents::parse("not a url"));
}

}  // namespace
