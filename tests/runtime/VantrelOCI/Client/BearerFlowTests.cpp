#include <gtest/gtest.h>

#include "ScriptedRegistry.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"

using clienttests::basic;
using clienttests::ScriptedRegistry;
using VantrelOCI::HttpResponse;
using VantrelOCI::RegistryClient;
using VantrelOCI::RegistryClientError;
using VantrelOCI::RetryOptions;

namespace {

RetryOptions quickRetries() {
  RetryOptions options;
  options.maxRetries = 3;
  options.retryInterval = 1'000'000;
  options.shouldRetry = [](const HttpResponse& response) { return response.statusCode() > 499; };
  return options;
}

TEST(BearerFlow, PingObtainsAToken) {
  REQUIRE_SCRIPTED_REGISTRY();
  // A realm with a query of its own gets only the token request's items.
  for (const std::string mode : {"normal", "realm-query"}) {
    ScriptedRegistry server(ScriptedRegistry::withMode(mode));
    server.client(basic("reader", "secret"), quickRetries())->ping();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u) << mode;
    EXPECT_EQ(requests[0]["path"], "/v2/");
    EXPECT_TRUE(requests[0]["authorization"].is_null()) << mode;  // nothing is sent before it is asked for
    EXPECT_EQ(requests[1]["path"], "/token");
    EXPECT_EQ(requests[1]["authorization"], "Basic cmVhZGVyOnNlY3JldA==") << mode;
    EXPECT_EQ(requests[1]["query"],
              (nlohmann::json{{"client_id", {"vantrel-registry-client"}}, {"service", {"narvo-test"}}}))
        << mode;
    EXPECT_EQ(requests[2]["path"], "/v2/");
    EXPECT_TRUE(requests[2]["authorization"].get<std::string>().starts_with("Bearer ")) << mode;
  }
}

TEST(BearerFlow, RefusedCredentialsAreReportedAsTheRegistrysRefusal) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::withMode("normal"));
  try {
    server.client(basic("reader", "wrong"), quickRetries())->ping();
    FAIL() << "ping succeeded";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(error.description(),
              "HTTP request to " + server.url("/v2/") +
                  " failed with response: 401 Unauthorized. Reason: access denied or wrong "
                  "credentials");
  }
  EXPECT_EQ(server.countOf("/token"), 1u);
}

TEST(BearerFlow, TokenExchangesAreBounded) {
  REQUIRE_SCRIPTED_REGISTRY();
  const struct {
    std::string name;
    std::string mode;
    std::string path;  // "/v2/" challenges without a scope, the catalog with one
    std::optional<RetryOptions> options;
    std::size_t registryRequests;
    std::size_t tokenRequests;
  } cases[] = {
      // A fresh token for the same scope that the registry refuses again: the refusal is final.
      {"valid token refused", "reject-tokens", "/v2/_catalog", quickRetries(), 2, 1},
      // Tokens that can never be used again: exchanges stop at the retry limit.
      {"no scope, retry limit 3", "reject-tokens", "/v2/", quickRetries(), 4, 3},
      {"no issue time, retry limit 3", "reject-tokens-no-issued-at", "/v2/_catalog", quickRetries(), 4, 3},
      {"no issue time, no retry options", "reject-tokens-no-issued-at", "/v2/_catalog", std::nullopt, 2, 1},
  };
  for (const auto& c : cases) {
    ScriptedRegistry server(ScriptedRegistry::withMode(c.mode));
    const auto client = server.client(basic("reader", "secret"), c.options);
    try {
      if (c.path == "/v2/")
        client->ping();
      else
        client->catalog();
      ADD_FAILURE() << c.name << ": the request succeeded";
    } catch (const RegistryClientError& error) {
      // The handler saw the last 401 and reported it with the registry's error body.
      EXPECT_EQ(error.status().code, 401) << c.name;
      EXPECT_EQ(error.reason(), R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})")
          << c.name;
    }
    EXPECT_EQ(server.countOf(c.path), c.registryRequests) << c.name;
    EXPECT_EQ(server.countOf("/token"), c.tokenRequests) << c.name;
  }
}

TEST(BearerFlow, AuthorizationServerMisbehaviour) {
  REQUIRE_SCRIPTED_REGISTRY();
  const struct {
    std::string mode;
    RegistryClientError::Case value;
    std::string text;  // the description, with <token> for the realm and <token-url> for the full token URL
  } cases[] = {
      {"token-redirect", RegistryClientError::Case::insecureCredentialExchange,
       "refusing insecure credential exchange: authorization server <token> redirected the token request"},
      {"token-challenge", RegistryClientError::Case::insecureCredentialExchange,
       "refusing insecure credential exchange: authorization server <token> issued its own authentication "
       "challenge"},
      {"token-error", RegistryClientError::Case::invalidStatus,
       "HTTP request to <token-url> failed with response: 500 Internal Server Error. Reason: "
       R"({"errors":[{"code":"SERVER_BROKEN","message":"see https:\/\/example.test\/x"}]})"},
  };
  for (const auto& c : cases) {
    ScriptedRegistry server(ScriptedRegistry::withMode(c.mode));
    std::string expected = c.text;
    const auto replace = [&](const std::string& marker, const std::string& value) {
      if (const auto at = expected.find(marker); at != std::string::npos)
        expected.replace(at, marker.size(), value);
    };
    replace("<token-url>", server.url("/token?client_id=vantrel-registry-client&service=narvo-test"));
    replace("<token>", server.url("/token"));
    try {
      server.client(basic("reader", "secret"), quickRetries())->ping();
      ADD_FAILURE() << c.mode << ": ping succeeded";
    } catch (const RegistryClientError& error) {
      EXPECT_EQ(error.value(), c.value) << c.mode;
      EXPECT_EQ(error.description(), expected) << c.mode;
    }
    EXPECT_EQ(server.countOf("/token"), 1u) << c.mode;  // never retried
    EXPECT_EQ(server.countOf("/elsewhere"), 0u) << c.mode;
  }
}

TEST(BearerFlow, TokenExchangeUsesUpARetry) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry server(ScriptedRegistry::withMode("unavailable"));
  try {
    server.client(basic("reader", "secret"), quickRetries())->ping();
    FAIL() << "ping succeeded";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(error.status().code, 503);
  }
  // The challenged request, the one with the token, and the two retries left.
  EXPECT_EQ(server.countOf("/v2/"), 4u);
  EXPECT_EQ(server.countOf("/token"), 1u);
}

TEST(BearerFlow, CatalogPagesUnderAToken) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry::Options options = ScriptedRegistry::withMode("normal");
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "team/app-%03d", i);
    options.repositories.push_back(name);
  }
  ScriptedRegistry server(options);
  const auto names = server.client(basic("reader", "secret"), quickRetries())->catalog();
  EXPECT_EQ(names, options.repositories);

  std::vector<nlohmann::json> pages;
  for (const auto& entry : server.requests())
    if (entry["path"] == "/v2/_catalog" && !entry["authorization"].is_null()) pages.push_back(entry["query"]);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], (nlohmann::json{{"n", {"100"}}}));
  EXPECT_EQ(pages[1], (nlohmann::json{{"n", {"100"}}, {"last", {"team/app-099"}}}));
  EXPECT_EQ(pages[2], (nlohmann::json{{"n", {"100"}}, {"last", {"team/app-199"}}}));
  // Each page call starts without a token and obtains one for the catalog scope.
  EXPECT_EQ(server.countOf("/token"), 3u);
  EXPECT_EQ(server.requests()[1]["query"]["scope"], (nlohmann::json{"registry:catalog:*"}));
}

TEST(BearerFlow, CatalogEndsWhenPagesDoNotMoveOn) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry::Options options = ScriptedRegistry::withMode("ignore-last");
  for (int i = 0; i < 250; ++i) options.repositories.push_back("app-" + std::to_string(1000 + i));
  ScriptedRegistry server(options);
  const auto names = server.client(basic("reader", "secret"), quickRetries())->catalog();
  EXPECT_EQ(names,
            std::vector<std::string>(options.repositories.begin(), options.repositories.begin() + 100));
  std::size_t pages = 0;
  for (const auto& entry : server.requests())
    if (entry["path"] == "/v2/_catalog" && !entry["authorization"].is_null()) ++pages;
  EXPECT_EQ(pages, 2u);
}

TEST(BearerFlow, FilteredCatalogStopsOncePastThePrefix) {
  REQUIRE_SCRIPTED_REGISTRY();
  ScriptedRegistry::Options options = ScriptedRegistry::withMode("normal");
  options.repositories = {"aa", "ab", "ab/one", "abc", "ac"};
  for (int i = 0; i < 150; ++i) options.repositories.push_back("zz-" + std::to_string(1000 + i));
  ScriptedRegistry server(options);
  const auto client = server.client(basic("reader", "secret"), quickRetries());

  EXPECT_EQ(client->catalog("ab"), (std::vector<std::string>{"ab", "ab/one", "abc"}));
  std::vector<nlohmann::json> pages;
  for (const auto& entry : server.requests())
    if (entry["path"] == "/v2/_catalog" && !entry["authorization"].is_null()) pages.push_back(entry["query"]);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], (nlohmann::json{{"n", {"100"}}, {"last", {"a"}}}));

  for (const std::optional<std::string>& everything :
       {std::optional<std::string>("a"), std::optional<std::string>(""), std::optional<std::string>()})
    EXPECT_EQ(client->catalog(everything).size(), options.repositories.size())
        << everything.value_or("(none)");
}

}  // namespace
