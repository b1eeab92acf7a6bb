// Downloads the resource at an http or https URL into a local file, reporting
// the transfer as progress events: the announced length once, then the bytes
// received so far after every piece. A proxy comes from the environment's
// proxy variables.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "TerminalProgress/ProgressUpdateEvent.h"
#include "VantrelOCI/Client/HttpClient.h"

namespace ContainerAPIClient {

struct FileDownloader {
  FileDownloader() = delete;

  // One GET, its body streamed into a file beside `to` that replaces `to`
  // only once the whole body is there. A status outside 200 to 299 fails
  // with VantrelError internalError naming the status; a URL without an http
  // or https scheme and a host fails with invalidArgument before anything is
  // sent; errors of the transfer and of writing pass through. On any failure
  // nothing is left beside `to`, and `to` is untouched. Events reach
  // `progressUpdate` (when given) in order, on the calling thread, before
  // this returns.
  static void downloadFile(const std::string& url, const std::filesystem::path& to,
                           const TerminalProgress::ProgressHandler& progressUpdate);

  // The client settings of one download: a 30-second connect time-out, no
  // other time-out, and the proxy that `environment` names for the URL (port
  // 8080 when the proxy URL names none).
  static VantrelOCI::HttpClient::Configuration clientConfiguration(
      const std::string& url, const std::map<std::string, std::string>& environment);
};

}  // namespace ContainerAPIClient
