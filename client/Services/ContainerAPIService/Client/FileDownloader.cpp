/*
 * Streams the body of one HTTP GET into a temporary file next to the target and renames it into
 * place at the end. The URL and the status are checked before that file is created, so a refused
 * request leaves the disk alone. From then on the temporary file's destructor does the cleaning
 * up: an exception from reading, writing or a progress handler unwinds through it and removes the
 * partial data. Only a successful commit turns that removal off.
 */
#include "Services/ContainerAPIService/Client/FileDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "VantrelError/VantrelError.h"
#include "VantrelExtras/ProxyUtils.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOCI/Client/URLComponents.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace ContainerAPIClient {

namespace fs = std::filesystem;
using TerminalProgress::ProgressUpdateEvent;
using VantrelOCI::HttpClient;

namespace {

constexpr auto connectTimeout = std::chrono::seconds(30);
constexpr int defaultProxyPort = 8080;

// Takes the code from errno, so it is meant for use directly after a failed system call.
std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// The body as it arrives, in a file beside the target that takes the
// target's place only when the body is complete; removed otherwise.
class PartialFile {
 public:
  // The temporary name sits in the target's own directory, which keeps the final rename within one
  // directory. A target "d/k.tar" gives "d/.k.tar.download-" plus a random UUID, and O_EXCL makes
  // the open fail rather than reuse an existing file.
  explicit PartialFile(fs::path target)
      : target_(std::move(target)),
        path_(target_.parent_path() / ("." + target_.filename().string() + ".download-" +
                                       VantrelExtras::randomUUIDText(VantrelExtras::UUIDLetters::lower))),
        file_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) {
    // Throwing from the constructor means the destructor does not run, which is right because
    // there is no file of ours to unlink.
    if (!file_.valid()) throw systemError("cannot create " + path_.string());
  }

  ~PartialFile() {
    if (!committed_) ::unlink(path_.c_str());
  }

  // A copy would share the path, and whichever object died first would unlink the other's file.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // write() may take fewer bytes than offered: if 4 of 10 are accepted, the span shrinks to
      // the remaining 6 and the loop goes round again.
      const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        // Interrupted before any byte was written, so the same span is tried again.
        if (errno == EINTR) continue;
        throw systemError("cannot write " + path_.string());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
  }

  // The order matters: data is flushed and the descriptor closed, with both results checked,
  // before the rename makes the file visible under the target's name. Call it once, after the last
  // write, since the descriptor is gone afterwards.
  void commit() {
    if (::fsync(file_.get()) != 0) throw systemError("cannot write " + path_.string());
    // release() gives up ownership first, so the descriptor is not closed a second time on
    // destruction.
    if (::close(file_.release()) != 0) throw systemError("cannot write " + path_.string());
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      throw systemError("cannot replace " + target_.string());
    // Set last, so a failure in any step above still leaves the destructor to remove the temporary
    // file.
    committed_ = true;
  }

 private:
  // Members are initialized in this order, and the constructor needs it: path_ is built from
  // target_, and file_ opens path_.
  fs::path target_;
  fs::path path_;
  VantrelOS::UniqueDescriptor file_;
  bool committed_ = false;
};

// The first Content-Length as a decimal signed 64-bit count with an optional
// sign and nothing around it; none otherwise.
std::optional<std::int64_t> announcedLength(const VantrelOCI::HttpHeaders& headers) {
  const auto text = headers.first("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  // from_chars accepts a leading minus but not a plus, so "+42" has its sign dropped here and
  // yields 42.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // Rejects a number too large for 64 bits and any leftover text: "42 " stops before the space and
  // gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return length;
}

bool isHTTP(const VantrelOCI::URLComponents& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.host.has_value();
}

}  // namespace

HttpClient::Configuration FileDownloader::clientConfiguration(
    const std::string& url, const std::map<std::string, std::string>& environment) {
  HttpClient::Configuration configuration;
  configuration.connectTimeout = connectTimeout;
  const auto components = VantrelOCI::URLComponents::parse(url);
  // Without a host there is nothing to look a proxy up for, so the settings go back with only the
  // connect time-out added.
  if (!components || !components->host) return configuration;
  const auto proxyURL =
      VantrelExtras::ProxyUtils::proxyFromEnvironment(components->scheme, *components->host, environment);
  if (!proxyURL) return configuration;
  // Only the proxy's host and port are used, never user information in it.
  const auto proxy = VantrelOCI::URLComponents::parse(*proxyURL);
  if (proxy && proxy->host)
    configuration.proxy = HttpClient::Proxy{*proxy->host, proxy->port.value_or(defaultProxyPort)};
  return configuration;
}

void FileDownloader::downloadFile(const std::string& url, const fs::path& to,
                                  const TerminalProgress::ProgressHandler& progressUpdate) {
  const auto components = VantrelOCI::URLComponents::parse(url);
  // Messages show the URL without user information.
  const std::string shownURL = components ? components->url().value_or(url) : url;
  if (!components || !isHTTP(*components))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "cannot download " + shownURL + ": an http or https URL with a host is needed");

  HttpClient client(clientConfiguration(url, VantrelExtras::ProxyUtils::processEnvironment()));
  VantrelOCI::HttpRequest request;
  request.url = url;
  auto response = client.execute(std::move(request));
  const int status = response.statusCode();
  // A redirect status that reaches this point counts as a failure too.
  if (status < 200 || status > 299) {
    std::string message = "failed to download " + shownURL + ": status " + std::to_string(status);
    if (!response.reasonPhrase().empty()) message += " " + response.reasonPhrase();
    throw VantrelError(VantrelError::Code::internalError, std::move(message));
  }

  if (progressUpdate) {
    // A missing or unreadable length only means no total is reported; the download goes on.
    if (const auto length = announcedLength(response.headers()))
      progressUpdate({ProgressUpdateEvent::addTotalSize(*length)});
  }
  PartialFile file(to);
  std::int64_t received = 0;
  // The loop ends when readChunk() returns no value; a piece of zero bytes would not end it.
  while (const auto piece = response.readChunk()) {
    file.write(*piece);
    received += static_cast<std::int64_t>(piece->size());
    // The count is cumulative, not per piece: pieces of 100 and 50 bytes report 100, then 150.
    if (progressUpdate) progressUpdate({ProgressUpdateEvent::setSize(received)});
  }
  file.commit();
  client.shutdown();
}

}  // namespace ContainerAPIClient
