/*
 * Checks how a registry client turns WWW-Authenticate headers into a token request, which
 * authorization servers it accepts, and when a token counts as valid. Header lines are parsed into
 * challenges, and a usable Bearer challenge becomes a TokenRequest; realms and tokens are then
 * tested separately, without any exchange over the network. Most tests are tables whose rows carry
 * a name, an input or an expected message that is printed on failure, so one bad row does not hide
 * the others. The small builders at the top keep those rows short and share no state.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"

using VantrelOCI::AuthenticateChallenge;
using VantrelOCI::RegistryClient;
using VantrelOCI::RegistryClientError;
using VantrelOCI::TokenResponse;

namespace {

// The tests vary host, scheme and port only; the remaining constructor arguments are fixed here.
// The scheme defaults to https because token requests over plain http are refused, which has its
// own test below.
std::unique_ptr<RegistryClient> clientFor(const std::string& host,
                                          std::optional<std::string> scheme = "https",
                                          std::optional<int> port = std::nullopt) {
  return std::make_unique<RegistryClient>(host, scheme, port, nullptr, std::nullopt, std::nullopt, 4194304);
}

// Arguments follow the member order of AuthenticateChallenge, since the return value is built by
// position. Parameters left out stay nullopt, which the comparisons treat as "not in the header"
// rather than as empty text.
AuthenticateChallenge challenge(std::string type, std::optional<std::string> realm,
                                std::optional<std::string> service = std::nullopt,
                                std::optional<std::string> scope = std::nullopt,
                                std::optional<std::string> error = std::nullopt) {
  return {std::move(type), std::move(realm), std::move(service), std::move(scope), std::move(error)};
}

// Lets the comparisons ignore the order in which the parser returns challenges. Comparing by type
// alone is enough because a repeated scheme is folded into one challenge, so no two entries tie.
// Expected lists must be written in this order too: "Basic" comes before "Bearer".
std::vector<AuthenticateChallenge> sortedByType(std::vector<AuthenticateChallenge> list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
  return list;
}

TEST(WWWAuthenticate, ParsesChallenges) {
  const struct {
    std::string name;
    std::vector<std::string> headers;
    // Written in sorted order, as sortedByType leaves the parsed list. An empty list means that no
    // header line produced a challenge, as for a scheme with nothing after it. When a scheme
    // repeats, the later challenge replaces the earlier one whole: the scope "x" of the first line
    // does not survive into the second.
    std::vector<AuthenticateChallenge> expected;
  } cases[] = {
      {"bearer with three parameters",
       {R"(Bearer realm="https://auth.r.test/token",service="r.test",scope="repository:a/b:pull")"},
       {challenge("Bearer", "https://auth.r.test/token", "r.test", "repository:a/b:pull")}},
      {"bare scheme", {"Bearer", "  Basic  "}, {}},
      {"two lines",
       {R"(Basic realm="r")", R"(Bearer realm="https://a/t",service="s")"},
       {challenge("Basic", "r"), challenge("Bearer", "https://a/t", "s")}},
      {"same scheme twice: the second wins",
       {R"(Bearer realm="one",scope="x")", R"(Bearer realm="two")"},
       {challenge("Bearer", "two")}},
      {"unquoted value ignored, commas and slashes kept inside quotes",
       {R"(Bearer realm=plain, service="a,b/c", scope="repository:x:pull,push")"},
       {challenge("Bearer", std::nullopt, "a,b/c", "repository:x:pull,push")}},
      {"missing closing quote runs to the end",
       {R"(Bearer realm="https://a/t, service=x)"},
       {challenge("Bearer", "https://a/t, service=x")}},
      {"error parameter and unknown ones",
       {R"(Bearer realm="r",error="invalid_token",other="o")"},
       {challenge("Bearer", "r", std::nullopt, std::nullopt, "invalid_token")}},
      {"case of the scheme is kept", {R"(bearer realm="r",service="s")"}, {challenge("bearer", "r", "s")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sortedByType(RegistryClient::parseWWWAuthenticateHeaders(c.headers)), c.expected) << c.name;
}

// A header as long as the HTTP client lets through, crafted against the
// parameter pattern: word characters with no "=", and a value with no end.
TEST(WWWAuthenticate, HostileHeadersTakeLinearTime) {
  // 102400 characters per header, long enough that a pattern which backtracks over the run would
  // take far longer than the bound.
  const std::size_t length = 100 * 1024;
  const std::vector<std::string> headers = {"Bearer " + std::string(length, 'a'),
                                            "Basic realm=\"" + std::string(length, 'r')};
  std::vector<AuthenticateChallenge> parsed;
  // The result is assigned inside the timed call so that the same run is also checked for
  // correctness below.
  EXPECT_LT(testsupport::timeTaken([&] { parsed = RegistryClient::parseWWWAuthenticateHeaders(headers); }),
            testsupport::hostileInputBound);
  // The endless value is kept in full, as with any missing closing quote. The run of letters has
  // no parameter, yet Bearer still yields a challenge with all fields empty, unlike a bare
  // "Bearer" with nothing behind it.
  EXPECT_EQ(sortedByType(parsed),
            (std::vector<AuthenticateChallenge>{challenge("Basic", std::string(length, 'r')),
                                                challenge("Bearer", std::nullopt)}));
}

// Rows follow the order of the checks: a Bearer challenge first, then its realm, then its service.
// The scheme is matched with its case, so "bearer" counts as missing even though its parameters
// are complete.
TEST(WWWAuthenticate, TokenRequestNeedsAUsableBearerChallenge) {
  const auto client = clientFor("r.test");
  const struct {
    std::vector<std::string> headers;
    std::string message;
  } refusals[] = {
      {{"Bearer"}, "missing Bearer challenge in WWW-Authenticate header"},
      {{R"(bearer realm="r",service="s")"}, "missing Bearer challenge in WWW-Authenticate header"},
      {{R"(Basic realm="r")"}, "missing Bearer challenge in WWW-Authenticate header"},
      {{R"(Bearer service="s")"}, "cannot parse realm from WWW-Authenticate header"},
      {{R"(Bearer realm="https://r.test/t",scope="x")"}, "cannot parse service from WWW-Authenticate header"},
  };
  for (const auto& refusal : refusals) {
    try {
      client->createTokenRequest(refusal.headers);
      // Reached only when no exception came. It records the failure without leaving the loop, so
      // the later rows still run.
      ADD_FAILURE() << refusal.message;
    } catch (const VantrelError& error) {
      // These refusals are caught as VantrelError with an invalidArgument code, while the insecure
      // exchanges below are caught as RegistryClientError.
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message, refusal.message);
    }
  }

  // A Basic challenge ahead of the Bearer one must not get in its way. Realm, service and scope
  // come out of the Bearer header; the client name in the expected request does not, and is
  // supplied by the client.
  const auto request = client->createTokenRequest(
      {R"(Basic realm="b")", R"(Bearer realm="https://r.test/t",service="svc",scope="repository:a:pull")"});
  EXPECT_EQ(request, (VantrelOCI::TokenRequest{"https://r.test/t", "svc", false, "vantrel-registry-client",
                                               "repository:a:pull"}));
}

// The challenge itself is complete and its realm uses https, so the scheme of the registry
// connection is the only thing left to cause the refusal.
TEST(WWWAuthenticate, PlainHTTPRegistryGetsNoTokenRequest) {
  const auto client = clientFor("r.test", "http");
  try {
    client->createTokenRequest({R"(Bearer realm="https://r.test/t",service="s")"});
    FAIL() << "no refusal";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(
        error.description(),
        "refusing insecure credential exchange: registry r.test requested authentication over an insecure "
        "connection");
  }
}

// Named hosts must share a registrable domain with the registry, compared without regard to case
// or a trailing dot. Numeric addresses have no such domain, so address and port must match
// exactly: an absent port equals 443 under https, while 8443 is refused although the message shows
// two equal addresses.
TEST(ValidateRealm, AuthorizationServerMustBelongToTheRegistry) {
  const std::string notSameDomain = " is not in the same registrable domain as registry ";
  const struct {
    std::string registryHost;
    std::optional<int> registryPort;
    std::string realm;
    std::optional<std::string> refusal;  // none: accepted
  } cases[] = {
      {"registry.example.com", std::nullopt, "https://registry.example.com/token", std::nullopt},
      {"registry.example.com", std::nullopt, "https://auth.example.com/token", std::nullopt},
      {"Registry.Example.COM", std::nullopt, "https://AUTH.example.com./token", std::nullopt},
      {"registry.example.co.uk", std::nullopt, "https://auth.example.co.uk/token", std::nullopt},
      {"10.1.2.3", std::nullopt, "https://10.1.2.3/token", std::nullopt},
      {"10.1.2.3", 443, "https://10.1.2.3/token", std::nullopt},
      {"10.1.2.3", std::nullopt, "https://10.1.2.3:8443/token",
       "authorization server 10.1.2.3 does not match registry 10.1.2.3"},
      {"10.1.2.3", std::nullopt, "https://10.1.2.4/token",
       "authorization server 10.1.2.4 does not match registry 10.1.2.3"},
      {"::1", std::nullopt, "https://[::1]/token", std::nullopt},
      {"buildhost", std::nullopt, "https://auth.example.com/token",
       "authorization server auth.example.com" + notSameDomain + "buildhost"},
      {"registry.example.com", std::nullopt, "https://auth.example.org/token",
       "authorization server auth.example.org" + notSameDomain + "registry.example.com"},
      // Hosts that merely share a public suffix belong to unrelated owners.
      {"registry.example.co.uk", std::nullopt, "https://evil.co.uk/token",
       "authorization server evil.co.uk" + notSameDomain + "registry.example.co.uk"},
      {"alice.github.io", std::nullopt, "https://mallory.github.io/token",
       "authorization server mallory.github.io" + notSameDomain + "alice.github.io"},
      {"registry.example.com", std::nullopt, "http://registry.example.com/token",
       "token exchange between registry.example.com and registry.example.com requires https on both "
       "endpoints"},
  };
  for (const auto& c : cases) {
    // The registry side is https in every row, so the last row can be refused only for the http
    // scheme of its realm.
    const auto client = clientFor(c.registryHost, "https", c.registryPort);
    const auto realm = VantrelOCI::URLComponents::parse(c.realm);
    // Must end the test on failure, because the realm is dereferenced right below.
    ASSERT_TRUE(realm) << c.realm;
    try {
      client->validateRealm(*realm);
      EXPECT_FALSE(c.refusal) << c.realm << " was accepted";
    } catch (const RegistryClientError& error) {
      // Guards the dereference of the expected message two lines down; a refusal in a row that
      // expects acceptance ends the test here.
      ASSERT_TRUE(c.refusal) << c.realm << " was refused: " << error.description();
      EXPECT_EQ(error.value(), RegistryClientError::Case::insecureCredentialExchange);
      EXPECT_EQ(error.message(), *c.refusal);
    }
  }
}

// A registrable domain is a public suffix plus one label: "co.uk" is a suffix, so
// a.b.example.co.uk gives example.co.uk and "co.uk" alone gives none. Single labels and IP
// addresses have none either, and empty labels from stray dots are dropped.
TEST(ValidateRealm, RegistrableDomains) {
  const struct {
    std::string host;
    std::optional<std::string> domain;
  } cases[] = {
      {"registry.example.com", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"co.uk", std::nullopt},
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"..example..com.", "example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistryClient::registrableDomain(c.host), c.domain) << c.host;
}

// Writes the time in UTC, as the closing "Z" demands. The fraction is a fixed .250, not the real
// one, so the text can differ from the given time by up to about a second; rows that use it need
// to keep clear of that margin.
std::string timestamp(std::chrono::system_clock::time_point when, bool fraction) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  return std::string(text) + (fraction ? ".250Z" : "Z");
}

// A token is valid only with a readable issue time, a lifetime, a scope equal to the one asked
// for, and time left. Issued a minute ago with 300 seconds to live, it has about 240 left, so 241
// seconds from now is past the end even with the rounding in timestamp. The offset row is
// 00:00:00.5 UTC, and 1893456000 is midnight UTC that day, so its token is 29.5 seconds old out of
// 60.
TEST(TokenResponse, Validity) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto minuteAgo = timestamp(now - minutes(1), true);
  const struct {
    std::string name;
    std::optional<std::string> issuedAt;
    // Seconds, counted from issuedAt and not from the moment the token is received.
    std::optional<std::uint64_t> expiresIn;
    std::optional<std::string> tokenScope;
    std::optional<std::string> askedScope;
    system_clock::time_point at;
    bool valid;
  } cases[] = {
      {"fresh, same scope", minuteAgo, 300, "repository:a:pull", "repository:a:pull", now, true},
      {"other scope", minuteAgo, 300, "repository:a:pull", "repository:b:pull", now, false},
      {"asked without scope", minuteAgo, 300, "", std::nullopt, now, false},
      {"lifetime over", minuteAgo, 300, "s", "s", now + seconds(241), false},
      {"no fraction", timestamp(now - minutes(1), false), 300, "s", "s", now, false},
      {"offset form", "2030-01-01T01:00:00.5+01:00", 60, "s", "s",
       system_clock::from_time_t(1893456000) + seconds(30), true},
      {"no lifetime", minuteAgo, std::nullopt, "s", "s", now, false},
      {"no issue time", std::nullopt, 300, "s", "s", now, false},
      {"not a date", "yesterday", 300, "s", "s", now, false},
  };
  for (const auto& c : cases) {
    TokenResponse token;
    token.issuedAt = c.issuedAt;
    token.expiresIn = c.expiresIn;
    token.scope = c.tokenScope;
    EXPECT_EQ(token.isValid(c.askedScope, c.at), c.valid) << c.name;
  }
}

// Unknown keys are skipped, and a null reads like a missing key. A value of the wrong kind is an
// error rather than a missing field: a number for the token, a negative or fractional lifetime, or
// an array in place of the object.
TEST(TokenResponse, ReadsTheIssuersJSON) {
  const auto onlyAccess = JSONCoding::decode<TokenResponse>(R"({"access_token":"abc","unknown":[1]})");
  EXPECT_FALSE(onlyAccess.token);
  EXPECT_EQ(onlyAccess.accessToken, "abc");
  const auto full = JSONCoding::decode<TokenResponse>(
      R"({"token":"t","expires_in":300,"issued_at":"2030-01-01T00:00:00.1Z","refresh_token":null})");
  EXPECT_EQ(full.expiresIn, 300u);
  EXPECT_FALSE(full.refreshToken);
  for (const char* bad : {R"({"token":5})", R"({"expires_in":-1})", R"({"expires_in":1.5})", R"([])"})
    EXPECT_THROW(JSONCoding::decode<TokenResponse>(bad), JSONCoding::DecodingError) << bad;
}

}  // namespace
