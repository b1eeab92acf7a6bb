// Against the distribution registry itself, behind TLS (trusted through
// SSL_CERT_FILE) and htpasswd Basic authentication.
#include <gtest/gtest.h>

#include "RegistryFixture.h"
#include "ScriptedRegistry.h"
#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Client/SHA256Digest.h"

using clienttests::basic;
using testsupport::RegistryFixture;
using VantrelOCI::HttpClient;
using VantrelOCI::HttpRequest;
using VantrelOCI::RegistryClient;
using VantrelOCI::RegistryClientError;

namespace {

// The same user and password are repeated as literals in pushRepositories and in the tests, so
// they have to change together.
RegistryFixture::Options authenticated() {
  RegistryFixture::Options options;
  options.username = "pusher";
  options.password = "correct horse";
  return options;
}

// No retry options are passed, so a failed connection is reported after a single attempt.
std::unique_ptr<RegistryClient> clientFor(const RegistryFixture& registry,
                                          std::shared_ptr<const VantrelOCI::Authentication> authentication) {
  return std::make_unique<RegistryClient>(registry.host(), "https", registry.port(),
                                          std::move(authentication), std::nullopt, std::nullopt, 4194304);
}

// Puts one small blob into the first repository and mounts it into the
// others, which makes each of them a repository of the registry.
void pushRepositories(const RegistryFixture& registry, const std::vector<std::string>& names) {
  const HttpClient http({});
  // The header is set by hand on each request, so preparing the registry does not depend on the
  // RegistryClient under test.
  const std::string authorization = VantrelOCI::BasicAuthentication("pusher", "correct horse").token();
  const std::string blob = "narvo catalog test blob";
  // A registry identifies a blob by the digest of its content and checks it on upload, so it is
  // computed from the very bytes sent.
  const std::string digest = VantrelOCI::SHA256Digest{VantrelOCI::SHA256::hash(blob)}.digestString();
  const auto send = [&](const std::string& method, const std::string& url, std::optional<std::string> body) {
    HttpRequest request;
    request.method = method;
    // The registry may return an upload location as a full URL or as a path. A full URL is used as
    // it stands, a path gets the base URL in front.
    request.url = url.starts_with("http") ? url : registry.baseURL() + url;
    request.headers.add("Authorization", authorization);
    if (body) {
      request.headers.add("Content-Type", "application/octet-stream");
      request.body = VantrelOCI::HttpRequestBody::fromBytes({body->begin(), body->end()});
    }
    return http.execute(std::move(request));
  };

  // Opening an upload answers 202 and names in Location where the content goes. The ASSERT macros
  // return from the enclosing function, so this helper has to return void. The list of names must
  // not be empty.
  auto started = send("POST", "/v2/" + names.front() + "/blobs/uploads/", std::nullopt);
  ASSERT_EQ(started.statusCode(), 202);
  const auto location = started.headers().first("Location");
  ASSERT_TRUE(location);
  // The location may already carry a query, in which case the digest is joined with & instead of
  // starting a second query with ?.
  const auto finished = send(
      "PUT", *location + (location->find('?') == std::string::npos ? "?" : "&") + "digest=" + digest, blob);
  ASSERT_EQ(finished.statusCode(), 201);
  for (std::size_t i = 1; i < names.size(); ++i) {
    // 201 means the blob was linked from the first repository without sending its content again;
    // 202 would mean that the registry had opened an ordinary upload instead.
    const auto mounted =
        send("POST", "/v2/" + names[i] + "/blobs/uploads/?mount=" + digest + "&from=" + names.front(),
             std::nullopt);
    ASSERT_EQ(mounted.statusCode(), 201) << names[i];
  }
}

TEST(Registry, PingChecksTheLogin) {
  NARVO_REQUIRE_REGISTRY(authenticated());
  RegistryFixture registry(authenticated());
  // Makes the fixture's own certificate trusted, so that the refusals below come from the login
  // and not from TLS.
  testsupport::ScopedEnvironmentVariable trust("SSL_CERT_FILE", registry.certificateFile().string());

  EXPECT_NO_THROW(clientFor(registry, basic("pusher", "correct horse"))->ping());
  const struct {
    std::string name;
    std::shared_ptr<const VantrelOCI::Authentication> authentication;
  } refused[] = {
      {"wrong password", basic("pusher", "wrong")},
      {"unknown user", basic("nobody", "correct horse")},
      {"no credentials", nullptr},
  };
  // The three cases give the same text, so the message does not tell whether the user or the
  // password was wrong. ADD_FAILURE, unlike FAIL, lets the remaining cases run.
  for (const auto& c : refused) {
    try {
      clientFor(registry, c.authentication)->ping();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RegistryClientError& error) {
      EXPECT_EQ(error.description(),
                "HTTP request to " + registry.baseURL() +
                    "/v2/ failed with response: 401 Unauthorized. Reason: access denied or "
                    "wrong credentials")
          << c.name;
    }
  }
}

TEST(Registry, UntrustedCertificateFailsThePing) {
  NARVO_REQUIRE_REGISTRY(authenticated());
  RegistryFixture registry(authenticated());
  // These three are cleared so that no CA file named in them can make the fixture's certificate
  // trusted. The connection then fails before there is an HTTP status, hence HttpClientError and
  // not RegistryClientError.
  testsupport::ScopedEnvironmentVariable trust("SSL_CERT_FILE", std::nullopt);
  testsupport::ScopedEnvironmentVariable curlTrust("CURL_CA_BUNDLE", std::nullopt);
  testsupport::ScopedEnvironmentVariable requestsTrust("REQUESTS_CA_BUNDLE", std::nullopt);
  EXPECT_THROW(clientFor(registry, basic("pusher", "correct horse"))->ping(), VantrelOCI::HttpClientError);
}

TEST(Registry, CatalogComesBackPageByPage) {
  NARVO_REQUIRE_REGISTRY(authenticated());
  RegistryFixture registry(authenticated());
  testsupport::ScopedEnvironmentVariable trust("SSL_CERT_FILE", registry.certificateFile().string());

  // Kept in sorted order, because the catalog is compared with this list element by element.
  std::vector<std::string> names = {"aa", "ab/one", "ab/two", "abc", "ac"};
  for (int i = 0; i < 250; ++i) {
    char name[32];
    // Zero padding makes text order equal number order: repo-010 sorts before repo-100. With the
    // five names above there are 255 repositories.
    std::snprintf(name, sizeof name, "repo-%03d", i);
    names.push_back(name);
  }
  pushRepositories(registry, names);

  const auto client = clientFor(registry, basic("pusher", "correct horse"));
  EXPECT_EQ(client->catalog(), names);
  // The prefix is compared as text and not by path component, so abc is listed beside ab/one and
  // ab/two, while aa and ac on either side are left out.
  EXPECT_EQ(client->catalog("ab"), (std::vector<std::string>{"ab/one", "ab/two", "abc"}));
  EXPECT_EQ(client->catalog("repo-24"),
            (std::vector<std::string>{"repo-240", "repo-241", "repo-242", "repo-243", "repo-244", "repo-245",
                                      "repo-246", "repo-247", "repo-248", "repo-249"}));
  EXPECT_EQ(client->catalog("a").size(), names.size());
  // No name starts with zz, and that is an empty list, not an error.
  EXPECT_TRUE(client->catalog("zz").empty());

  // Listing reports a refused login with the same reason as ping.
  try {
    clientFor(registry, basic("pusher", "wrong"))->catalog();
    FAIL() << "listed with a wrong password";
  } catch (const RegistryClientError& error) {
    EXPECT_EQ(error.reason(), "access denied or wrong credentials");
  }
}

}  // namespace
