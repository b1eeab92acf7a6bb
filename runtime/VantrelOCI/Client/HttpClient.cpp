#include "VantrelOCI/Client/HttpClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "VantrelExtras/CancellationError.h"
#include "VantrelExtras/TextPieces.h"

namespace VantrelOCI {

using VantrelExtras::trimmed;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool isUploadMethod(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles kept for the next request. A multi handle keeps the connections of
// the transfers it ran (curl reuses one only for the same scheme, host and
// port), so a request that takes a used pair goes out on an open connection
// instead of a new TCP and TLS handshake. Each pair serves one request at a
// time; requests at once take pairs of their own.

struct HttpClient::Session {
  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURLM* const multi;
  CURL* const easy;
};

class HttpClient::SessionPool {
 public:
  // Pairs kept beyond this many are closed with their connections.
  static constexpr std::size_t maxIdle = 16;

  std::unique_ptr<Session> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto session = std::move(idle_.back());
        idle_.pop_back();
        return session;
      }
    }
    auto session = std::make_unique<Session>();
    if (!session->multi || !session->easy)
      throw HttpClientError(HttpClientError::Kind::transfer, CURLE_FAILED_INIT,
                            "cannot create an HTTP transfer");
    return session;
  }

  // Takes back a pair whose transfer is over (removed from its multi handle).
  void giveBack(std::unique_ptr<Session> session) {
    curl_easy_reset(session->easy);
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle) idle_.push_back(std::move(session));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> idle_;  // the most recently used last
};

// ---------------------------------------------------------------------------

void HttpHeaders::add(std::string name, std::string value) {
  lines_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::replaceOrAdd(const std::string& name, std::string value) {
  std::erase_if(lines_, [&](const auto& line) { return sameName(line.first, name); });
  lines_.emplace_back(name, std::move(value));
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [lineName, value] : lines_)
    if (sameName(lineName, name)) found.push_back(value);
  return found;
}

std::optional<std::string> HttpHeaders::first(std::string_view name) const {
  for (const auto& [lineName, value] : lines_)
    if (sameName(lineName, name)) return value;
  return std::nullopt;
}

bool HttpHeaders::contains(std::string_view name) const {
  return first(name).has_value();
}

HttpRequestBody HttpRequestBody::fromBytes(std::vector<std::uint8_t> bytes) {
  HttpRequestBody body;
  body.length = bytes.size();
  body.bytes = std::move(bytes);
  return body;
}

HttpRequestBody HttpRequestBody::fromReader(std::function<std::size_t(std::span<std::uint8_t>)> reader,
                                            std::optional<std::uint64_t> length) {
  HttpRequestBody body;
  body.reader = std::move(reader);
  body.length = length;
  return body;
}

TooManyBytesError::TooManyBytesError(std::uint64_t limit)
    : limit_(limit), message_("body exceeds the limit of " + std::to_string(limit) + " bytes") {}

HttpClientError::HttpClientError(Kind kind, int curlCode, std::string message)
    : kind_(kind), curlCode_(curlCode), message_(std::move(message)) {}

// ---------------------------------------------------------------------------
// One transfer: a multi handle driving one easy handle, so that the caller
// can stop after the head and pull the body piece by piece.

struct HttpResponse::Transfer {
  Transfer(std::shared_ptr<HttpClient::SessionPool> pool, std::unique_ptr<HttpClient::Session> session)
      : pool(std::move(pool)),
        session(std::move(session)),
        multi(this->session->multi),
        easy(this->session->easy) {}

  std::shared_ptr<HttpClient::SessionPool> pool;
  std::unique_ptr<HttpClient::Session> session;
  CURLM* multi;
  CURL* easy;
  bool added = false;  // the easy handle is in the multi handle
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  std::optional<HttpRequestBody> body;
  std::size_t bodyOffset = 0;
  std::exception_ptr bodyError;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  int statusCode = 0;
  std::string reasonPhrase;
  HttpHeaders headers;
  std::string url;

  std::deque<std::vector<std::uint8_t>> pending;
  bool bodyStarted = false;
  bool headComplete = false;  // the blank line after the last response's fields
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesAllowed = std::numeric_limits<std::uint64_t>::max();
  bool limitExceeded = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  std::stop_token stop;
  // Wakes a step that waits on the sockets when a stop is requested.
  std::optional<std::stop_callback<std::function<void()>>> wakeOnStop;

  // A transfer that ended early closes its connection on removal; the
  // handles go back to the pool either way.
  ~Transfer() {
    // No wake-up may reach the handles once another transfer has them.
    wakeOnStop.reset();
    if (added) curl_multi_remove_handle(multi, easy);
    pool->giveBack(std::move(session));
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a redirect or an interim response).
      self.headers = HttpHeaders();
      self.headComplete = false;
      self.statusCode = 0;
      self.reasonPhrase.clear();
      const auto codeStart = line.find(' ');
      if (codeStart != std::string_view::npos) {
        const auto rest = line.substr(codeStart + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), self.statusCode);
        const auto phraseStart = rest.find(' ');
        if (phraseStart != std::string_view::npos)
          self.reasonPhrase = std::string(trimmed(rest.substr(phraseStart + 1)));
      }
      return line.size();
    }
    if (trimmed(line).empty()) {
      self.headComplete = true;
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
      self.headers.add(std::string(trimmed(line.substr(0, colon))),
                       std::string(trimmed(line.substr(colon + 1))));
    return line.size();
  }

  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    self.bodyStarted = true;
    self.bytesReceived += length;
    if (self.bytesReceived > self.bytesAllowed) {
      self.limitExceeded = true;
      return 0;  // ends the transfer with a write error
    }
    if (length > 0) self.pending.emplace_back(data, data + length);
    return length;
  }

  static std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t capacity = size * count;
    auto& body = *self.body;
    if (body.reader) {
      try {
        return body.reader(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
      } catch (...) {
        self.bodyError = std::current_exception();
        return CURL_READFUNC_ABORT;
      }
    }
    const std::size_t n = std::min(capacity, body.bytes.size() - self.bodyOffset);
    std::memcpy(buffer, body.bytes.data() + self.bodyOffset, n);
    self.bodyOffset += n;
    return n;
  }

  static int onSeekBody(void* context, curl_off_t offset, int origin) {
    auto& self = *static_cast<Transfer*>(context);
    if (self.body->reader || origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > self.body->bytes.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self.bodyOffset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Lets curl move the transfer on, waiting up to a second for the sockets.
  void step() {
    if (stop.stop_requested()) throw VantrelExtras::CancellationError();
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    if (performed != CURLM_OK) {
      done = true;
      result = CURLE_FAILED_INIT;
      std::snprintf(errorBuffer.data(), errorBuffer.size(), "%s", curl_multi_strerror(performed));
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
        // curl takes a connection closed inside the head for a whole answer.
        if (result == CURLE_OK && !headComplete) {
          result = CURLE_PARTIAL_FILE;
          std::snprintf(errorBuffer.data(), errorBuffer.size(), "the answer ended inside its head");
        }
      }
    }
    if (!done && pending.empty()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  void throwIfFailed() {
    if (!done || result == CURLE_OK) return;
    if (bodyError) std::rethrow_exception(bodyError);
    if (limitExceeded) throw TooManyBytesError(bytesAllowed);
    std::string message = "HTTP request to " + url + " failed: ";
    message +=
        errorBuffer[0] != '\0' ? std::string(errorBuffer.data()) : std::string(curl_easy_strerror(result));
    auto kind = HttpClientError::Kind::transfer;
    if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY)
      kind = HttpClientError::Kind::hostNotFound;
    else if (result == CURLE_OPERATION_TIMEDOUT)
      kind = HttpClientError::Kind::timedOut;
    throw HttpClientError(kind, static_cast<int>(result), std::move(message));
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

int HttpResponse::statusCode() const {
  return transfer_->statusCode;
}
const std::string& HttpResponse::reasonPhrase() const {
  return transfer_->reasonPhrase;
}
const HttpHeaders& HttpResponse::headers() const {
  return transfer_->headers;
}
const std::string& HttpResponse::url() const {
  return transfer_->url;
}

std::optional<std::uint64_t> HttpResponse::contentLength() const {
  const auto text = transfer_->headers.first("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

std::optional<std::vector<std::uint8_t>> HttpResponse::readChunk() {
  auto& transfer = *transfer_;
  while (transfer.pending.empty() && !transfer.done) transfer.step();
  if (!transfer.pending.empty()) {
    auto chunk = std::move(transfer.pending.front());
    transfer.pending.pop_front();
    return chunk;
  }
  transfer.throwIfFailed();
  return std::nullopt;
}

void HttpResponse::readBody(const std::function<void(std::span<const std::uint8_t>)>& sink) {
  while (auto chunk = readChunk()) sink(*chunk);
}

std::vector<std::uint8_t> HttpResponse::collect(std::uint64_t limit) {
  if (const auto declared = contentLength(); declared && *declared > limit) throw TooManyBytesError(limit);
  auto& transfer = *transfer_;
  std::uint64_t alreadyQueued = 0;
  for (const auto& chunk : transfer.pending) alreadyQueued += chunk.size();
  if (alreadyQueued > limit) throw TooManyBytesError(limit);
  // What curl delivers from here on may fill the rest of the allowance.
  transfer.bytesAllowed = transfer.bytesReceived - alreadyQueued + limit;
  std::vector<std::uint8_t> body;
  try {
    while (auto chunk = readChunk()) body.insert(body.end(), chunk->begin(), chunk->end());
  } catch (const TooManyBytesError&) {
    throw TooManyBytesError(limit);
  }
  return body;
}

// ---------------------------------------------------------------------------

HttpClient::HttpClient(Configuration configuration)
    : configuration_(std::move(configuration)), sessions_(std::make_shared<SessionPool>()) {
  initialiseCurlOnce();
  const auto tls = configuration_.tlsConfiguration
                       ? *configuration_.tlsConfiguration
                       : VantrelExtras::TLSUtils::makeEnvironmentAwareTLSConfiguration();
  if (tls.trustRootsFile) caFile_ = tls.trustRootsFile->string();
}

HttpClient::~HttpClient() = default;

void HttpClient::shutdown() {
  shutDown_ = true;
}

HttpResponse HttpClient::execute(HttpRequest request) const {
  if (shutDown_) throw HttpClientError(HttpClientError::Kind::shutDown, 0, "the HTTP client was shut down");

  auto transfer = std::make_unique<HttpResponse::Transfer>(sessions_, sessions_->take());
  CURL* easy = transfer->easy;
  transfer->url = request.url;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer.data());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never downgrades a TLS request to plain http.
  const bool secure = sameName(std::string_view(request.url).substr(0, 8), "https://");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Redirects: credentials stay with the host they were meant for.
  const bool follow = configuration_.redirectPolicy == RedirectPolicy::follow;
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, follow ? configuration_.maxRedirects : 0L);
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);

  // The proxy is ours to choose: an empty text keeps curl from reading the
  // proxy variables, and an empty bypass list from reading NO_PROXY.
  std::string proxy;
  if (configuration_.proxy) {
    const auto& host = configuration_.proxy->host;
    const bool bracketed = host.find(':') != std::string::npos;
    proxy = "http://";
    if (bracketed) proxy += '[';
    proxy += host;
    if (bracketed) proxy += ']';
    proxy += ':';
    proxy += std::to_string(configuration_.proxy->port);
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  if (configuration_.unixSocketPath)
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, configuration_.unixSocketPath->c_str());

  if (configuration_.connectTimeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(configuration_.connectTimeout->count()));

  if (request.deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw HttpClientError(HttpClientError::Kind::timedOut, CURLE_OPERATION_TIMEDOUT,
                            "the deadline of the HTTP request to " + request.url + " has passed");
    static_assert(sizeof(long) >= sizeof(left.count()), "curl's time-out must hold any deadline");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  if (!caFile_.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }

  const bool upload = request.body.has_value() || isUploadMethod(request.method);
  if (upload) {
    transfer->body = request.body ? std::move(*request.body) : HttpRequestBody::fromBytes({});
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpResponse::Transfer::onReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
    const auto length = transfer->body->length;
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     length ? static_cast<curl_off_t>(*length) : curl_off_t(-1));
    // On a kept connection that the server has closed meanwhile, curl sends
    // the request again on a new one and must start the body over: bytes in
    // memory can, a reader cannot, so a reader's request takes a new connection.
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &HttpResponse::Transfer::onSeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer.get());
    if (transfer->body->reader) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (!request.headers.contains("Expect")) request.headers.add("Expect", "");
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers.lines()) {
    // "Name;" is curl's way to send a header with an empty value; "Name:"
    // would remove it.
    const std::string line = value.empty() && !sameName(name, "Expect") ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(list, line.c_str());
    if (!extended) {
      curl_slist_free_all(list);
      throw HttpClientError(HttpClientError::Kind::transfer, CURLE_OUT_OF_MEMORY,
                            "cannot build request headers");
    }
    list = extended;
  }
  transfer->headerList.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(transfer->multi, easy);
  transfer->added = true;
  if (request.stop.stop_possible()) {
    transfer->stop = request.stop;
    transfer->wakeOnStop.emplace(request.stop, [multi = transfer->multi] { curl_multi_wakeup(multi); });
  }

  // The head is final once body bytes arrive or the transfer ends: curl
  // reads no body of the responses it follows.
  while (!transfer->done && !transfer->bodyStarted) transfer->step();
  // A transfer that failed after its body began fails where the body is
  // read, as it does when the failure comes later: whether curl saw the end
  // in the same step as the head is a matter of timing, and the caller still
  // gets to judge the head first.
  if (!transfer->bodyStarted) transfer->throwIfFailed();

  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    transfer->url = effective;
  return HttpResponse(std::move(transfer));
}

}  // namespace VantrelOCI
