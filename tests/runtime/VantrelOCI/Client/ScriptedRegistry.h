// The scripted registry and token issuer (scripted_registry.py) as a test
// fixture: started on 127.0.0.1, with TLS from a certificate shared by the
// test process, stopped when the value goes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "VantrelOCI/Client/RegistryClient.h"

namespace clienttests {

// One certificate for every TLS server of the test process.
const testsupport::CertificateFiles& sharedCertificate();

class ScriptedRegistry {
 public:
  struct Options {
    bool tls = true;
    std::string mode = "normal";
    int expiresIn = 300;
    std::vector<std::string> repositories;
  };

  explicit ScriptedRegistry(Options options);
  // Plain http, answering /plain/ paths.
  static Options plainHTTP();
  // https with the given behaviour of the registry and token issuer.
  static Options withMode(std::string mode);

  int port() const { return port_; }
  std::string scheme() const { return options_.tls ? "https" : "http"; }
  std::string url(const std::string& pathAndQuery) const;
  VantrelExtras::TLSConfiguration tls() const { return {sharedCertificate().certificate}; }

  // A client for this server, trusting its certificate.
  std::unique_ptr<VantrelOCI::RegistryClient> client(
      std::shared_ptr<const VantrelOCI::Authentication> authentication,
      std::optional<VantrelOCI::RetryOptions> retryOptions = std::nullopt,
      std::int64_t bufferSize = 4 * 1024 * 1024) const;

  // Every request received so far, in order.
  std::vector<nlohmann::json> requests() const;
  std::size_t countOf(const std::string& path) const;

 private:
  Options options_;
  testsupport::TemporaryDirectory directory_;
  int port_ = 0;
  std::optional<testsupport::BackgroundProcess> process_;
};

VantrelOCI::HttpRequest getRequest(const std::string& url);

// Components for a path (and query) on a client's base.
VantrelOCI::URLComponents componentsFor(
    const VantrelOCI::RegistryClient& client, const std::string& path,
    std::optional<std::vector<VantrelOCI::URLQueryItem>> query = std::nullopt);

std::shared_ptr<const VantrelOCI::Authentication> basic(const std::string& user, const std::string& password);

}  // namespace clienttests

#define REQUIRE_SCRIPTED_REGISTRY()   \
  do {                                \
    NARVO_REQUIRE_PROGRAM("python3"); \
    NARVO_REQUIRE_PROGRAM("openssl"); \
  } while (0)
