/*
 * Feeds hand-made environment maps to ProxyUtils::proxyFromEnvironment and compares the proxy it
 * picks, so the real process environment plays no part in those tests. The choice depends on the
 * scheme, on upper and lower case variable names, on whether the value is a URL, and on the bypass
 * list in NO_PROXY or no_proxy. One last test reads a variable back from the process itself.
 */
#include <gtest/gtest.h>

#include "VantrelExtras/ProxyUtils.h"

namespace {

using VantrelExtras::ProxyUtils;
using Env = std::map<std::string, std::string>;

// One row of the selection table. A scheme of nullopt means that none is known, and an expected
// value of nullopt means a direct connection.
struct ProxyCase {
  const char* name;
  std::optional<std::string> scheme;
  std::string host;
  Env env;
  std::optional<std::string> expected;
};

TEST(ProxyUtils, ChoosesTheProxyForSchemeAndHost) {
  const Env both{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}};
  const Env lowerOnly{{"https_proxy", "http://lower:2"}};
  const Env httpAndHttps{{"HTTP_PROXY", "http://plain:3"}, {"HTTPS_PROXY", "http://secure:4"}};
  // Just the exact text "https" selects the HTTPS variables; "HTTPS" and "ftp" both fall to
  // HTTP_PROXY. An upper case name that is present wins even when its value is empty.
  const std::vector<ProxyCase> cases = {
      {"no scheme", std::nullopt, "h", httpAndHttps, std::nullopt},
      {"empty environment", "https", "h", {}, std::nullopt},
      {"upper case wins", "https", "h", both, "http://upper:1"},
      {"lower case alone for https", "https", "h", lowerOnly, "http://lower:2"},
      {"https variable not used for http", "http", "h", lowerOnly, std::nullopt},
      {"scheme compared case-sensitively", "HTTPS", "h", httpAndHttps, "http://plain:3"},
      {"any other scheme takes the HTTP proxy", "ftp", "h", httpAndHttps, "http://plain:3"},
      {"http_proxy used when HTTP_PROXY absent",
       "http",
       "h",
       {{"http_proxy", "socks5://s:5"}},
       "socks5://s:5"},
      {"empty upper case hides lower case",
       "http",
       "h",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}},
       std::nullopt},
      {"value that is no URL", "http", "h", {{"HTTP_PROXY", "http://exa mple:1"}}, std::nullopt},
      {"value without scheme is no URL", "http", "h", {{"HTTP_PROXY", "proxy.corp:3128"}}, std::nullopt},
      {"garbage value", "http", "h", {{"HTTP_PROXY", "::::"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyUtils::proxyFromEnvironment(c.scheme, c.host, c.env), c.expected) << c.name;
  }
}

struct BypassCase {
  std::string list;
  std::string host;
  bool bypassed;
};

TEST(ProxyUtils, BypassList) {
  // Entries are split at commas and trimmed of blanks and tabs. " a.example \t, *.b.example" thus
  // gives "a.example", which matches that host alone, and "*.b.example", which matches x.b.example
  // but not b.example. A leading dot acts like "*.", and empty entries are skipped.
  const std::vector<BypassCase> cases = {
      {" a.example \t, *.b.example", "a.example", true},
      {" a.example \t, *.b.example", "x.b.example", true},
      {" a.example \t, *.b.example", "b.example", false},
      {" a.example \t, *.b.example", "x.a.example", false},
      {".c.example", "x.c.example", true},
      {".c.example", "c.example", false},
      {"A.example", "a.example", false},
      {",, ,a.example", "a.example", true},
      {"*", "anything", true},
      {"a.example:8080", "a.example", false},
      {"example", "badexample", false},
  };
  for (const auto& c : cases) {
    // HTTP_PROXY is set in each row, so a missing result can come from the bypass list alone.
    Env env{{"NO_PROXY", c.list}, {"HTTP_PROXY", "http://proxy:1"}};
    auto proxy = ProxyUtils::proxyFromEnvironment("http", c.host, env);
    EXPECT_EQ(!proxy.has_value(), c.bypassed) << "'" << c.list << "' against " << c.host;
  }
}

TEST(ProxyUtils, BypassListSourcesAndPrecedence) {
  // "*" bypasses even when no proxy is set at all.
  EXPECT_EQ(ProxyUtils::proxyFromEnvironment("http", "h", {{"no_proxy", "*"}}), std::nullopt);
  // An empty NO_PROXY hides no_proxy, so nothing is bypassed.
  Env env{{"NO_PROXY", ""}, {"no_proxy", "*"}, {"HTTP_PROXY", "http://p:1"}};
  EXPECT_EQ(ProxyUtils::proxyFromEnvironment("http", "h", env), "http://p:1");
  // With the empty upper case entry gone, no_proxy is consulted and its "*" takes effect.
  env.erase("NO_PROXY");
  EXPECT_EQ(ProxyUtils::proxyFromEnvironment("http", "h", env), std::nullopt);
}

TEST(ProxyUtils, ProcessEnvironmentIsRead) {
  // The value contains an equals sign, so the entry has to be split at the first one to survive
  // whole.
  ASSERT_EQ(setenv("NARVO_PROXY_TEST_VARIABLE", "a=b", 1), 0);
  auto env = ProxyUtils::processEnvironment();
  unsetenv("NARVO_PROXY_TEST_VARIABLE");
  EXPECT_EQ(env["NARVO_PROXY_TEST_VARIABLE"], "a=b");
}

}  // namespace
