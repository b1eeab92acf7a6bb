// A small HTTP client over libcurl for registry requests, downloads and
// servers on a Unix-domain socket. The caller decides the proxy (curl never
// reads proxy variables itself), the trust roots and the redirect policy. A request returns once the final
// response's head has arrived; its body is then read piece by piece, into
// memory under a limit, or into a callback, so large blobs stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelExtras/TLSUtils.h"

namespace VantrelOCI {

// Header lines in the order given; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every line of that name by one line.
  void replaceOrAdd(const std::string& name, std::string value);
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> first(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// A request body: bytes held in memory, or a reader that fills the given
// buffer and returns how much it wrote (0 at the end). A reader is consumed
// by one send.
struct HttpRequestBody {
  std::vector<std::uint8_t> bytes;
  std::function<std::size_t(std::span<std::uint8_t>)> reader;
  std::optional<std::uint64_t> length;  // for a reader; none sends it chunked

  static HttpRequestBody fromBytes(std::vector<std::uint8_t> bytes);
  static HttpRequestBody fromReader(std::function<std::size_t(std::span<std::uint8_t>)> reader,
                                    std::optional<std::uint64_t> length);
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  std::optional<HttpRequestBody> body;
  // When the whole exchange, body included, must be over.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // A stop request ends the exchange, also one waiting on a silent server,
  // with VantrelExtras::CancellationError where it is sent or read.
  std::stop_token stop{};
};

// A body grew, or was declared to grow, beyond what the reader accepts.
class TooManyBytesError : public std::exception {
 public:
  explicit TooManyBytesError(std::uint64_t limit);
  std::uint64_t limit() const { return limit_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::uint64_t limit_;
  std::string message_;
};

// A request that got no (complete) response.
class HttpClientError : public std::exception {
 public:
  enum class Kind {
    hostNotFound,  // the host or proxy name could not be resolved
    transfer,      // refused, reset, TLS, too many redirects, ...
    timedOut,      // the request's deadline passed
    shutDown,      // the client was shut down
  };
  HttpClientError(Kind kind, int curlCode, std::string message);
  Kind kind() const { return kind_; }
  int curlCode() const { return curlCode_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  int curlCode_;
  std::string message_;
};

class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  int statusCode() const;
  // The reason phrase as the server sent it (HTTP/2 sends none).
  const std::string& reasonPhrase() const;
  const HttpHeaders& headers() const;
  // The URL that answered, after redirects.
  const std::string& url() const;
  // The declared Content-Length, when there is one.
  std::optional<std::uint64_t> contentLength() const;

  // The next piece of the body; none at its end. Throws HttpClientError when
  // the transfer breaks off.
  std::optional<std::vector<std::uint8_t>> readChunk();
  // Hands every remaining piece to the sink, in order.
  void readBody(const std::function<void(std::span<const std::uint8_t>)>& sink);
  // The whole remaining body; TooManyBytesError when its declared length is
  // above the limit (nothing is read then) or once more than `limit` bytes
  // have arrived.
  std::vector<std::uint8_t> collect(std::uint64_t limit);

  struct Transfer;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  struct Proxy {
    std::string host;
    int port = 80;
  };

  enum class RedirectPolicy {
    follow,  // at most maxRedirects, a cycle ends at that bound
    never,   // a 3xx response is the final response
  };

  struct Configuration {
    // None: trust roots from the environment (SSL_CERT_FILE, ...), else the
    // system's store.
    std::optional<VantrelExtras::TLSConfiguration> tlsConfiguration;
    std::optional<Proxy> proxy;  // none: no proxy at all
    RedirectPolicy redirectPolicy = RedirectPolicy::follow;
    long maxRedirects = 5;
    // Every connection goes to this Unix-domain socket, whatever the URL's
    // host; the URL still gives the request target and the Host field.
    std::optional<std::string> unixSocketPath;
    // How long a connection may take to be made (proxy and TLS included);
    // none leaves curl's own bound.
    std::optional<std::chrono::milliseconds> connectTimeout;
  };

  explicit HttpClient(Configuration configuration);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Configuration& configuration() const { return configuration_; }

  // Sends the request and returns when the final response's head is there.
  // An Authorization header is never sent on to another host by a redirect.
  HttpResponse execute(HttpRequest request) const;

  // Refuses every later request; requests in flight finish.
  void shutdown();

 private:
  friend struct HttpResponse::Transfer;
  // The curl handles of a request, kept afterwards with their open
  // connections for the client's next requests.
  struct Session;
  class SessionPool;

  Configuration configuration_;
  std::shared_ptr<SessionPool> sessions_;
  std::string caFile_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace VantrelOCI
