/*
 * Runs a scripted registry as a python3 child process and lets tests send requests to it and see
 * what it received. The constructor turns the options into command-line arguments, starts the
 * process and waits for the port it reports through a file; url() and client() then point at that
 * port on 127.0.0.1. The server logs requests as lines of JSON, which requests() and countOf()
 * read from the file again on each call.
 */
#include "ScriptedRegistry.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace clienttests {

const testsupport::CertificateFiles& sharedCertificate() {
  // Both statics are made on the first call, so one certificate serves the TLS servers of the
  // whole test process. The directory comes first because the files are created in it, and it is
  // therefore destroyed last.
  static testsupport::TemporaryDirectory directory;
  static const testsupport::CertificateFiles files = testsupport::makeSelfSignedCertificate(directory.path());
  return files;
}

ScriptedRegistry::ScriptedRegistry(Options options) : options_(std::move(options)) {
  const auto portFile = directory_ / "port";
  std::vector<std::string> argv = {"python3",       SCRIPTED_REGISTRY,
                                   "--port-file",   portFile.string(),
                                   "--request-log", (directory_ / "requests.jsonl").string(),
                                   "--mode",        options_.mode,
                                   "--expires-in",  std::to_string(options_.expiresIn)};
  if (options_.tls) {
    const auto& certificate = sharedCertificate();
    argv.insert(argv.end(),
                {"--certificate", certificate.certificate.string(), "--key", certificate.key.string()});
  }
  // The names follow the flag as separate arguments, so this stays at the end of the command line.
  // Without names the flag is left out too.
  if (!options_.repositories.empty()) {
    argv.push_back("--repositories");
    argv.insert(argv.end(), options_.repositories.begin(), options_.repositories.end());
  }
  process_.emplace(argv, directory_ / "server.log");
  // The server reports its port in the file, so the constructor returns only when url() and
  // client() have a port to use.
  port_ = testsupport::waitForPortFile(portFile, *process_, testsupport::peerStartLimit);
}

ScriptedRegistry::Options ScriptedRegistry::plainHTTP() {
  Options options;
  options.tls = false;
  return options;
}

ScriptedRegistry::Options ScriptedRegistry::withMode(std::string mode) {
  Options options;
  options.mode = std::move(mode);
  return options;
}

VantrelOCI::HttpRequest getRequest(const std::string& url) {
  VantrelOCI::HttpRequest request;
  request.url = url;
  return request;
}

std::string ScriptedRegistry::url(const std::string& pathAndQuery) const {
  return scheme() + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

// Scheme and port come from this server, so the client always matches its TLS setting.
std::unique_ptr<VantrelOCI::RegistryClient> ScriptedRegistry::client(
    std::shared_ptr<const VantrelOCI::Authentication> authentication,
    std::optional<VantrelOCI::RetryOptions> retryOptions, std::int64_t bufferSize) const {
  return std::make_unique<VantrelOCI::RegistryClient>("127.0.0.1", scheme(), port_, std::move(authentication),
                                                      std::nullopt, std::move(retryOptions), bufferSize,
                                                      tls());
}

std::vector<nlohmann::json> ScriptedRegistry::requests() const {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(testsupport::readFile(directory_ / "requests.jsonl"));
  std::string line;
  // Empty lines are skipped because parsing one as JSON would throw.
  while (std::getline(lines, line))
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

std::size_t ScriptedRegistry::countOf(const std::string& path) const {
  std::size_t count = 0;
  // The logged path has no query, so /plain/status also counts requests sent with ?code=503.
  for (const auto& entry : requests())
    if (entry["path"] == path) ++count;
  return count;
}

VantrelOCI::URLComponents componentsFor(const VantrelOCI::RegistryClient& client, const std::string& path,
                                        std::optional<std::vector<VantrelOCI::URLQueryItem>> query) {
  // Changes a copy of the client's base, which keeps scheme, host and port. The path is not
  // checked, so a test can pass one that forms no URL, such as v2/.
  auto components = client.base();
  components.path = path;
  components.queryItems = std::move(query);
  return components;
}

std::shared_ptr<const VantrelOCI::Authentication> basic(const std::string& user,
                                                        const std::string& password) {
  return std::make_shared<VantrelOCI::BasicAuthentication>(user, password);
}

}  // namespace clienttests
