// One HTTP/1.1 exchange at a time with the monitor's API server over its
// Unix-domain socket. Every request asks for the connection to be closed and
// has a deadline; the answer body is bounded. Any status is returned: the
// caller decides what counts as success.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CloudHypervisor/Error.h"
#include "VantrelOCI/Client/HttpClient.h"

namespace CloudHypervisor {

struct HTTPResponse {
  HTTPStatus status;
  VantrelOCI::HttpHeaders headers;
  std::vector<std::uint8_t> body;
};

class HTTPOverUDSClient {
 public:
  static constexpr std::uint64_t maximumBodySize = 16 * 1024 * 1024;

  // Touches nothing: the socket is first dialled by a request. Without a
  // logger no lines are written.
  HTTPOverUDSClient(std::string socketPath, std::shared_ptr<spdlog::logger> logger,
                    std::chrono::nanoseconds requestTimeout);
  ~HTTPOverUDSClient();
  HTTPOverUDSClient(const HTTPOverUDSClient&) = delete;
  HTTPOverUDSClient& operator=(const HTTPOverUDSClient&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  // Sends `method` for `uri` (a path beginning with "/"). The caller's
  // header fields replace fields of the same name; "Connection: close" is
  // always set, a non-empty body is declared "application/json" unless the
  // caller typed it, and a request without body says "Content-Length: 0".
  // Throws Error: InvalidSocketPath when no request address can be formed,
  // Transport when the exchange fails.
  HTTPResponse send(const std::string& method, const std::string& uri,
                    const std::optional<std::vector<std::uint8_t>>& body,
                    const VantrelOCI::HttpHeaders& headers = {}) const;

  // Refuses every later request; a second call does nothing.
  void shutdown();

 private:
  std::string socketPath_;
  std::unique_ptr<VantrelOCI::HttpClient> httpClient_;
  std::shared_ptr<spdlog::logger> logger_;
  std::chrono::nanoseconds requestTimeout_;
  std::mutex shutdownLock_;
  bool didShutdown_ = false;
};

}  // namespace CloudHypervisor
