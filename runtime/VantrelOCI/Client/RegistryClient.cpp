/*
 * Sets up a registry connection and sends its HTTP requests, answering authentication challenges
 * and repeating failed attempts. The constructors delegate until a single one fills the base URL
 * and builds two HTTP clients, one that follows redirects and one that does not. The send loop
 * rebuilds the body for each attempt, carries an earned Authorization header into the next one,
 * and hands back the final response whatever its status. Judging that status is left to the
 * callers, which turn an unexpected one into an error with the shared helper. Token exchanges and
 * retries draw on one counter, which bounds the loop.
 */
#include "VantrelOCI/Client/RegistryClient.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ByteUnits.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelExtras/ProxyUtils.h"
#include "VantrelOCI/Reference.h"

namespace VantrelOCI {

namespace {

RetryOptions defaultRetryOptions() {
  // Three retries one second apart (the interval is in nanoseconds), for status 500 and above. A
  // request that keeps getting 503 is therefore sent four times, and the fourth response is
  // returned.
  return RetryOptions{3, 1'000'000'000,
                      [](const HttpResponse& response) { return response.statusCode() > 499; }};
}

// No proxy results when the URL is absent, does not parse or has no host; a malformed setting is
// not an error. Without a port, scheme https gives 443 and anything else 80.
std::optional<HttpClient::Proxy> proxyServer(const std::optional<std::string>& proxyURL) {
  if (!proxyURL) return std::nullopt;
  const auto proxy = URLComponents::parse(*proxyURL);
  if (!proxy || !proxy->host) return std::nullopt;
  // Only host and port are used: user and password in the URL are not.
  const int port = proxy->port.value_or(proxy->scheme == "https" ? 443 : 80);
  return HttpClient::Proxy{*proxy->host, port};
}

}  // namespace

// The fallback keeps a URL that cannot be formed from hiding the error being reported.
std::string urlTextOrUnknown(const URLComponents& components) {
  return components.url().value_or("unknown");
}

// Never returns normally. The error carries the registry's own error document as JSON when the
// body yields one, and no reason otherwise.
void throwInvalidStatus(const URLComponents& components, HttpResponse& response) {
  const auto body = RegistryErrorResponse::fromResponseBody(response);
  throw RegistryClientError::invalidStatus(
      urlTextOrUnknown(components), HttpStatus::of(response),
      body ? std::optional<std::string>(body->jsonString()) : std::nullopt);
}

RegistryClient::RegistryClient(std::string host, std::optional<std::string> scheme, std::optional<int> port,
                               std::shared_ptr<const Authentication> authentication,
                               std::optional<std::string> clientID, std::optional<RetryOptions> retryOptions,
                               std::int64_t bufferSize,
                               std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration,
                               std::shared_ptr<spdlog::logger> logger)
    : clientID_(clientID.value_or(defaultClientID)),
      authentication_(std::move(authentication)),
      retryOptions_(std::move(retryOptions)),
      bufferSize_(bufferSize),
      logger_(std::move(logger)) {
  // Only scheme, host and port are set here; requests copy this base and add their own path.
  base_.scheme = scheme;
  base_.host = host;
  base_.port = port;

  proxyURL_ = VantrelExtras::ProxyUtils::proxyFromEnvironment(
      scheme, host, VantrelExtras::ProxyUtils::processEnvironment());
  HttpClient::Configuration configuration;
  configuration.tlsConfiguration = std::move(tlsConfiguration);
  configuration.proxy = proxyServer(proxyURL_);
  configuration.redirectPolicy = HttpClient::RedirectPolicy::follow;
  configuration.maxRedirects = 5;
  client_ = std::make_unique<HttpClient>(configuration);
  // TLS and proxy settings stay shared; only the redirect policy changes, so it must be switched
  // after the first client is built.
  configuration.redirectPolicy = HttpClient::RedirectPolicy::never;
  tokenClient_ = std::make_unique<HttpClient>(configuration);
}

// Works out the connection before the object exists, so it cannot use members. With insecure set,
// the domain "localhost:5000" gives host "localhost", scheme "http" and port 5000; without a port
// in the domain the port stays empty.
RegistryClient::Endpoint RegistryClient::endpointOf(const std::string& reference, bool insecure) {
  const auto parsed = Reference::parse(reference);
  const auto domain = parsed->resolvedDomain();
  if (!domain)
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "invalid domain for image reference " + reference);
  const std::string scheme = insecure ? "http" : "https";
  const std::string text = scheme + "://" + *domain;
  const auto url = URLComponents::parse(text);
  if (!url) throw VantrelError(VantrelError::Code::invalidArgument, "cannot convert " + text + " to URL");
  if (!url->host) throw VantrelError(VantrelError::Code::invalidArgument, "invalid host " + *domain);
  return Endpoint{*url->host, scheme, url->port};
}

RegistryClient::RegistryClient(const std::string& reference, bool insecure,
                               std::shared_ptr<const Authentication> auth,
                               std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration,
                               std::shared_ptr<spdlog::logger> logger, std::stop_token stop)
    : RegistryClient(endpointOf(reference, insecure), std::move(auth), std::move(tlsConfiguration),
                     std::move(logger)) {
  // The delegated constructors take no stop token, so it is stored once they have finished.
  stop_ = std::move(stop);
}

RegistryClient::RegistryClient(Endpoint endpoint, std::shared_ptr<const Authentication> auth,
                               std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration,
                               std::shared_ptr<spdlog::logger> logger)
    : RegistryClient(std::move(endpoint.host), endpoint.scheme, endpoint.port, std::move(auth), std::nullopt,
                     defaultRetryOptions(), static_cast<std::int64_t>(VantrelExtras::mib(4)),
                     std::move(tlsConfiguration), std::move(logger)) {}

RegistryClient::~RegistryClient() {
  // Starts the shutdown of both clients without waiting for it.
  if (client_) client_->shutdown();
  if (tokenClient_) tokenClient_->shutdown();
}

// Needs retryOptions_ to be set, which holds because the send loop asks for a wait only after
// checking it.
void RegistryClient::waitBeforeRetry() const {
  // Cut short by a stop request.
  std::mutex mutex;
  // Nobody notifies this variable, and the false predicate ignores spurious wakeups, so only the
  // timeout or a stop request ends the wait. The mutex is local, so concurrent calls do not hold
  // each other up.
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop_, std::chrono::nanoseconds(retryOptions_->retryInterval), [] { return false; });
}

HttpResponse RegistryClient::send(const URLComponents& components, const std::string& method,
                                  const BodyProducer& bodyClosure,
                                  const std::optional<Headers>& headers) const {
  const auto url = components.url();
  if (!url) throw VantrelError(VantrelError::Code::invalidArgument, "invalid url " + components.path);

  HttpRequest request;
  request.url = *url;
  request.method = method;
  if (headers)
    for (const auto& [name, value] : *headers) request.headers.add(name, value);

  // Counts retries and token exchanges together. With a limit of 3, one exchange and two retries
  // after 503 use it up, and a further 503 is returned to the caller.
  std::int64_t attempts = 0;
  bool basicTried = false;
  std::optional<TokenResponse> cachedToken;
  // Token exchanges are bounded like retries, so that a registry that keeps
  // refusing fresh tokens cannot keep a call going for ever.
  const std::int64_t tokenExchangeLimit =
      retryOptions_ ? std::max<std::int64_t>(retryOptions_->maxRetries, 1) : 1;
  // A missing scheme counts as insecure too.
  const bool secure = base_.scheme == "https";
  const std::string host = base_.host.value_or("");

  bool waitFirst = false;
  for (;;) {
    if (waitFirst) waitBeforeRetry();
    waitFirst = false;
    // Checked after the wait, so a stop that cut the wait short becomes a cancellation and not
    // another request.
    if (stop_.stop_requested()) throw VantrelExtras::CancellationError();
    // A failing body producer ends the call at once, on every attempt.
    request.body = bodyClosure ? bodyClosure() : std::nullopt;

    std::exception_ptr failure;
    try {
      // Only the body is moved out. URL and headers stay in the outer request, so an Authorization
      // header set below goes out with later attempts.
      HttpRequest attempt{request.url, request.method, request.headers, std::move(request.body), {}, stop_};
      HttpResponse response = client_->execute(std::move(attempt));

      // Comes before the status is looked at, so that no credentials are produced for a plain
      // connection; even a 200 with this header is refused.
      if (!secure && response.headers().contains("WWW-Authenticate"))
        throw RegistryClientError::insecureCredentialExchange(
            "registry " + host + " issued an authentication challenge over an insecure connection");

      const int status = response.statusCode();
      if (status == 401 || status == 403) {
        const auto values = response.headers().values("WWW-Authenticate");
        const auto challenges = parseWWWAuthenticateHeaders(values);
        const auto offered = [&](const char* type) {
          return std::any_of(challenges.begin(), challenges.end(),
                             [&](const auto& c) { return c.type == type; });
        };
        // Bearer wins when both are offered. Basic is tried once per call, without a wait and
        // without using up an attempt; a second refusal, or credentials of another kind, ends the
        // call.
        if (!offered("Bearer") && offered("Basic")) {
          const auto* basic = dynamic_cast<const BasicAuthentication*>(authentication_.get());
          if (basicTried || basic == nullptr)
            throw RegistryClientError::invalidStatus(*url, HttpStatus::of(response),
                                                     "access denied or wrong credentials");
          request.headers.replaceOrAdd("Authorization",
                                       "Basic " + base64Encode(basic->username + ":" + basic->password));
          basicTried = true;
          continue;
        }

        TokenRequest tokenRequest;
        try {
          tokenRequest = createTokenRequest(values);
        } catch (const RegistryClientError&) {
          throw;
        } catch (...) {
          // Converted because the outer handlers pass a RegistryClientError straight on, while
          // another exception type would be retried.
          throw RegistryClientError::invalidStatus(*url, HttpStatus::of(response),
                                                   describeError(std::current_exception()));
        }
        // A token still valid for this scope was already refused, so the caller gets the 401 or
        // 403 response itself.
        if (cachedToken && cachedToken->isValid(tokenRequest.scope)) return response;
        if (attempts >= tokenExchangeLimit) return response;

        try {
          cachedToken = fetchToken(tokenRequest);
        } catch (const RegistryClientError& error) {
          // A refusal by the token service is reported with the registry's URL and status: a
          // registry 401 followed by a token 403 shows as 401.
          if (error.value() == RegistryClientError::Case::invalidStatus &&
              (error.status().code == 401 || error.status().code == 403))
            throw RegistryClientError::invalidStatus(*url, HttpStatus::of(response),
                                                     "access denied or wrong credentials");
          throw;
        }
        const auto& text = cachedToken->token ? cachedToken->token : cachedToken->accessToken;
        if (!text) throw VantrelError(VantrelError::Code::internalError, "failed to fetch Bearer token");
        // Replaces the header, so a renewed token does not go out beside the old one.
        request.headers.replaceOrAdd("Authorization", "Bearer " + *text);
        ++attempts;
        continue;
      }

      // The method is not considered, so POST and PUT are repeated like GET. Once the attempts are
      // used up, the failing response is returned, not thrown.
      if (retryOptions_ && attempts < retryOptions_->maxRetries && retryOptions_->shouldRetry &&
          retryOptions_->shouldRetry(response)) {
        ++attempts;
        if (logger_) logger_->debug("retrying {} {} after status {}", method, *url, status);
        waitFirst = true;
        continue;
      }
      return response;
    } catch (const RegistryClientError&) {
      // This and the cancellation are final; without these handlers the general one below would
      // retry them.
      throw;
    } catch (const VantrelExtras::CancellationError&) {
      throw;
    } catch (const HttpClientError& error) {
      // An unresolved host name ends the call without a retry. Other transport errors are kept for
      // the retry decision after the handlers.
      if (error.kind() == HttpClientError::Kind::hostNotFound) {
        std::string message = "failed to resolve either repository hostname " + host;
        if (proxyURL_) {
          if (const auto proxy = URLComponents::parse(*proxyURL_); proxy && proxy->host)
            message += " or proxy hostname " + *proxy->host;
        }
        throw VantrelError(VantrelError::Code::internalError, message);
      }
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }

    if (retryOptions_ && attempts < retryOptions_->maxRetries) {
      ++attempts;
      if (logger_) logger_->debug("retrying {} {} after failure: {}", method, *url, describeError(failure));
      waitFirst = true;
      continue;
    }
    // Reached only with a stored failure, since the other paths return, continue or throw. The
    // last failure keeps its original type.
    std::rethrow_exception(failure);
  }
}

// Accepts status 200 alone, and passes the configured buffer size to the collection of the body.
std::vector<std::uint8_t> RegistryClient::requestBuffer(const URLComponents& components,
                                                        const std::optional<Headers>& headers) const {
  return request(components, "GET", nullptr, headers, [&](HttpResponse& response) {
    if (response.statusCode() != 200) throwInvalidStatus(components, response);
    return response.collect(static_cast<std::uint64_t>(bufferSize_));
  });
}

// Succeeds only on status 200 from the registry API root; the body is not read.
void RegistryClient::ping() const {
  URLComponents components = base_;
  components.path = "/v2/";
  request(components, "GET", nullptr, std::nullopt, [&](HttpResponse& response) {
    if (response.statusCode() != 200) throwInvalidStatus(components, response);
  });
}

}  // namespace VantrelOCI
