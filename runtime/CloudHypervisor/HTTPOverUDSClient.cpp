/*
 * Sends one request to the monitor over its Unix-domain socket and returns the whole answer, or
 * throws Error. A send first proves that a URL can be formed, then builds headers, body and
 * deadline, and lets the shared transport execute the request and collect the body. Shutdown
 * closes that transport once, whether called directly or by the destructor.
 */
#include "CloudHypervisor/HTTPOverUDSClient.h"

#include <curl/curl.h>

#include <limits>

namespace CloudHypervisor {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The socket is named by the transport, so the URL only carries the request
// target; it must still be one curl accepts.
std::optional<std::string> requestURL(const std::string& socketPath, const std::string& uri) {
  // A C string ends at its first NUL byte, so such a path could name a different socket.
  if (socketPath.empty() || socketPath.find('\0') != std::string::npos) return std::nullopt;
  if (!uri.starts_with("/")) return std::nullopt;
  std::string text = "http://localhost" + uri;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return text;
}

// Now plus the time allowed, held within 0 and the largest count the clock
// can take.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
  using Nanoseconds = std::chrono::nanoseconds;
  const auto now =
      std::chrono::duration_cast<Nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto maximum = Nanoseconds::max();
  Nanoseconds sum;
  // The limit is tested by subtraction because now + timeout could overflow, which is undefined
  // for signed counts. With now 5 and the largest timeout, maximum - timeout is 0 and 5 > 0, so
  // the sum is held at the maximum.
  if (timeout > Nanoseconds::zero() && now > maximum - timeout)
    sum = maximum;
  else
    sum = now + timeout;
  // Reached by negative timeouts: now 5 and timeout -8 give -3, which becomes 0, a deadline
  // already past.
  if (sum < Nanoseconds::zero()) sum = Nanoseconds::zero();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(sum));
}

VantrelOCI::HttpClient::Configuration configurationFor(const std::string& socketPath) {
  VantrelOCI::HttpClient::Configuration configuration;
  configuration.unixSocketPath = socketPath;
  // The monitor's answer is final: a 3xx status is the caller's to judge.
  configuration.redirectPolicy = VantrelOCI::HttpClient::RedirectPolicy::never;
  return configuration;
}

}  // namespace

// Members are initialised in declaration order, so the socket path is stored before the
// transport's configuration reads it. The configuration must use the member, as the parameter has
// been moved from by then.
HTTPOverUDSClient::HTTPOverUDSClient(std::string socketPath, std::shared_ptr<spdlog::logger> logger,
                                     std::chrono::nanoseconds requestTimeout)
    : socketPath_(std::move(socketPath)),
      httpClient_(std::make_unique<VantrelOCI::HttpClient>(configurationFor(socketPath_))),
      logger_(std::move(logger)),
      requestTimeout_(requestTimeout) {}

HTTPOverUDSClient::~HTTPOverUDSClient() {
  shutdown();
}

void HTTPOverUDSClient::shutdown() {
  // Held across the transport's shutdown too, so a second concurrent caller returns only after the
  // first has finished. Sending does not take this lock.
  std::lock_guard guard(shutdownLock_);
  if (didShutdown_) return;
  didShutdown_ = true;
  httpClient_->shutdown();
}

HTTPResponse HTTPOverUDSClient::send(const std::string& method, const std::string& uri,
                                     const std::optional<std::vector<std::uint8_t>>& body,
                                     const VantrelOCI::HttpHeaders& headers) const {
  const auto url = requestURL(socketPath_, uri);
  if (!url) throw Error(Error::InvalidSocketPath{socketPath_});

  VantrelOCI::HttpRequest request;
  request.url = *url;
  request.method = method;
  for (const auto& [name, value] : headers.lines()) request.headers.replaceOrAdd(name, value);
  // Set after the caller's fields, so it wins over a "Connection" field passed in.
  request.headers.replaceOrAdd("Connection", "close");
  if (body && !body->empty()) {
    if (!request.headers.contains("Content-Type")) request.headers.add("Content-Type", "application/json");
    request.body = VantrelOCI::HttpRequestBody::fromBytes(*body);
  } else {
    // An empty vector takes this branch as well as an absent body, and a "Content-Length" given by
    // the caller is replaced.
    request.headers.replaceOrAdd("Content-Length", "0");
  }
  request.deadline = deadlineAfter(requestTimeout_);

  if (logger_) logger_->debug("HTTPOverUDSClient: {} {} \u2192 {}", method, uri, socketPath_);
  try {
    auto response = httpClient_->execute(std::move(request));
    HTTPResponse result;
    // Collecting can still throw, for instance above 16 MiB, so no partial result is returned.
    result.body = response.collect(maximumBodySize);
    result.status = {response.statusCode(), response.reasonPhrase()};
    result.headers = response.headers();
    if (logger_) logger_->debug("HTTPOverUDSClient: {} {} \u2190 {}", method, uri, result.status.code);
    return result;
  } catch (const Error&) {
    // Passed on as it is; the handler below would otherwise wrap it in a second Error.
    throw;
  } catch (...) {
    throw Error(Error::Transport{std::current_exception()});
  }
}

}  // namespace CloudHypervisor
