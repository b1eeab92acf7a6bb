// A scripted HTTP peer (replay_server.py) on 127.0.0.1 for the transfer
// tests: each request gets the next scripted answer for its method and path,
// and every request is recorded.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelOCI/Client/RegistryClient.h"

namespace transfertests {

struct Answer {
  Answer(int status = 200, std::vector<std::pair<std::string, std::string>> headers = {},
         std::string body = {}, std::optional<std::size_t> declaredLength = std::nullopt)
      : status(status), headers(std::move(headers)), body(std::move(body)), declaredLength(declaredLength) {}

  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                           // text (the script is JSON)
  std::optional<std::size_t> declaredLength;  // a Content-Length other than the body's
  bool noLength = false;                      // no Content-Length: the body ends with the connection
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t bodyLength = 0;

  std::optional<std::string> header(const std::string& name) const;
};

class ReplayServer {
 public:
  // "METHOD /path" to the answers in order; the last repeats.
  using Script = std::vector<std::pair<std::string, std::vector<Answer>>>;

  explicit ReplayServer(const Script& script);

  int port() const { return port_; }
  std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // A plain-http client of this server.
  std::unique_ptr<VantrelOCI::RegistryClient> client(
      std::optional<VantrelOCI::RetryOptions> retryOptions = std::nullopt,
      std::int64_t bufferSize = 4 * 1024 * 1024) const;
  std::vector<RecordedRequest> requests() const;

 private:
  testsupport::TemporaryDirectory directory_;
  int port_ = 0;
  std::optional<testsupport::BackgroundProcess> process_;
};

}  // namespace transfertests

#define REQUIRE_REPLAY_SERVER() NARVO_REQUIRE_PROGRAM("python3")
