// The client of one image registry speaking the OCI distribution API. Every
// field is fixed at construction, so one client may serve many tasks at once;
// all authentication state of a request lives in that one request call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelExtras/TLSUtils.h"
#include "VantrelOCI/Client/Authentication.h"
#include "VantrelOCI/Client/BearerToken.h"
#include "VantrelOCI/Client/ContentClient.h"
#include "VantrelOCI/Client/HttpClient.h"
#include "VantrelOCI/Client/RegistryClientError.h"
#include "VantrelOCI/Client/URLComponents.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/JSONDocument.h"
#include "VantrelOCI/Manifest.h"

namespace spdlog {
class logger;
}

namespace VantrelOCI {

struct RetryOptions {
  std::int64_t maxRetries = 0;
  std::uint64_t retryInterval = 0;  // nanoseconds, the same before every attempt
  // Whether a received response is sent again; none: no response is.
  std::function<bool(const HttpResponse&)> shouldRetry;
};

class RegistryClient : public ContentClient {
 public:
  using Error = RegistryClientError;
  using ErrorResponse = RegistryErrorResponse;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Produces the request body anew for every attempt; none sends no body.
  using BodyProducer = std::function<std::optional<HttpRequestBody>()>;

  static constexpr const char* defaultClientID = "vantrel-registry-client";

  RegistryClient(std::string host, std::optional<std::string> scheme, std::optional<int> port,
                 std::shared_ptr<const Authentication> authentication, std::optional<std::string> clientID,
                 std::optional<RetryOptions> retryOptions, std::int64_t bufferSize,
                 std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration = std::nullopt,
                 std::shared_ptr<spdlog::logger> logger = nullptr);

  // Picks the registry out of an image reference; plain http when insecure.
  // Three retries one second apart on failures and statuses from 500, bodies
  // up to 4 MiB. A stop request ends every request of the client, the one
  // under way included, with VantrelExtras::CancellationError.
  RegistryClient(const std::string& reference, bool insecure, std::shared_ptr<const Authentication> auth,
                 std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration = std::nullopt,
                 std::shared_ptr<spdlog::logger> logger = nullptr, std::stop_token stop = {});

  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  const URLComponents& base() const { return base_; }
  const std::string& clientID() const { return clientID_; }
  const std::optional<std::string>& proxyURL() const { return proxyURL_; }
  const std::shared_ptr<const Authentication>& authentication() const { return authentication_; }
  const std::optional<RetryOptions>& retryOptions() const { return retryOptions_; }
  std::int64_t bufferSize() const { return bufferSize_; }
  const HttpClient& client() const { return *client_; }
  const HttpClient& tokenClient() const { return *tokenClient_; }

  // Sends the request, answering the registry's Basic and Bearer challenges
  // and retrying as the retry options allow, and hands the final response to
  // the handler, whose result (or failure) is the call's.
  template <class Handler>
  auto request(const URLComponents& components, const std::string& method, const BodyProducer& bodyClosure,
               const std::optional<Headers>& headers, Handler&& closure) const
      -> std::invoke_result_t<Handler, HttpResponse&> {
    HttpResponse response = send(components, method, bodyClosure, headers);
    return std::forward<Handler>(closure)(response);
  }

  // A GET whose 200 body is returned whole, up to bufferSize bytes.
  std::vector<std::uint8_t> requestBuffer(const URLComponents& components,
                                          const std::optional<Headers>& headers = std::nullopt) const;

  template <class T>
  T requestJSON(const URLComponents& components, const std::optional<Headers>& headers = std::nullopt) const {
    return decodeJSONDocument<T>(requestBuffer(components, headers));
  }

  // Succeeds when the registry answers GET /v2/ with 200.
  void ping() const;

  // The repository names, page by page; with a prefix of two or more
  // characters only the names that start with it.
  std::vector<std::string> catalog(const std::optional<std::string>& prefix = std::nullopt) const;

  // Bearer token exchange.
  static std::vector<AuthenticateChallenge> parseWWWAuthenticateHeaders(
      const std::vector<std::string>& headers);
  TokenRequest createTokenRequest(const std::vector<std::string>& headers) const;
  void validateRealm(const URLComponents& realm) const;
  static std::optional<std::string> registrableDomain(const std::string& host);
  TokenResponse fetchToken(const TokenRequest& request) const;

  // Fetching, pushing and referrers (FetchContent.cpp, PushContent.cpp, Referrers.cpp).
  // The descriptor of a tag (or digest) from a HEAD request.
  Descriptor resolve(const std::string& name, const std::string& tag) const;
  // Called with the declared length and the response whose body streams.
  using BlobHandler = std::function<void(std::int64_t declaredLength, HttpResponse& body)>;
  void fetchBlob(const std::string& name, const Descriptor& descriptor, const BlobHandler& closure) const;
  Downloaded fetchBlob(const std::string& name, const Descriptor& descriptor,
                       const std::filesystem::path& into,
                       const VantrelExtras::ProgressHandler& progress) override;
  Downloaded fetchBlobReportingWrites(const std::string& name, const Descriptor& descriptor,
                                      const std::filesystem::path& into,
                                      const VantrelExtras::ProgressHandler& progress,
                                      const WrittenHandler& written) override;
  std::vector<std::uint8_t> fetchData(const std::string& name, const Descriptor& descriptor) override;
  void push(const std::string& name, const std::string& ref, const Descriptor& descriptor,
            const StreamGenerator& streamGenerator, const VantrelExtras::ProgressHandler& progress) override;
  Index referrers(const std::string& name, const std::string& digest,
                  const std::optional<std::string>& artifactType) const;

 private:
  struct Endpoint {
    std::string host;
    std::string scheme;
    std::optional<int> port;
  };
  static Endpoint endpointOf(const std::string& reference, bool insecure);
  RegistryClient(Endpoint endpoint, std::shared_ptr<const Authentication> auth,
                 std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration,
                 std::shared_ptr<spdlog::logger> logger);

  HttpResponse send(const URLComponents& components, const std::string& method,
                    const BodyProducer& bodyClosure, const std::optional<Headers>& headers) const;
  void waitBeforeRetry() const;
  // base with the path "/v2/<name>/<route>/<reference>".
  URLComponents contentComponents(const std::string& name, const std::string& route,
                                  const std::string& reference) const;
  // fetchData for the client's own use.
  std::vector<std::uint8_t> fetchDocument(const std::string& name, const Descriptor& descriptor) const;
  Index referrersTagFallback(const std::string& name, const std::string& digest,
                             const std::optional<std::string>& artifactType) const;

  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<HttpClient> tokenClient_;
  std::optional<std::string> proxyURL_;
  URLComponents base_;
  std::string clientID_;
  std::shared_ptr<const Authentication> authentication_;
  std::optional<RetryOptions> retryOptions_;
  std::int64_t bufferSize_;
  std::shared_ptr<spdlog::logger> logger_;
  std::stop_token stop_;
};

// The response's whole body, up to `limit` bytes, decoded as JSON into T.
template <class T>
T collectJSONDocument(HttpResponse& response, std::uint64_t limit) {
  return decodeJSONDocument<T>(response.collect(limit));
}

// "unknown" when the components form no URL.
std::string urlTextOrUnknown(const URLComponents& components);

// The registry's answer to a status an operation does not accept:
// invalidStatus with the error body's JSON text as reason, when there is one.
[[noreturn]] void throwInvalidStatus(const URLComponents& components, HttpResponse& response);

}  // namespace VantrelOCI
