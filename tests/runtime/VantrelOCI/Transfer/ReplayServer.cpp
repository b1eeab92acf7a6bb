/*
 * Runs a Python server that plays back scripted answers and logs the requests it gets, so that
 * tests can watch a RegistryClient at work. The constructor writes the script and an empty log,
 * starts the process and waits for its port. After that, client() connects to the port and
 * requests() parses the log as it stands at the time of the call.
 */
#include "ReplayServer.h"

#include <strings.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace transfertests {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // Header names are compared without regard to case, and the first match wins.
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

ReplayServer::ReplayServer(const Script& script) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [route, answers] : script) {
    // The first access creates the entry, and appending turns it into an array that keeps the
    // answers in script order.
    auto& list = document[route];
    for (const auto& answer : answers) {
      nlohmann::json entry{
          {"status", answer.status}, {"body", answer.body}, {"headers", nlohmann::json::array()}};
      // Stored as an array of pairs, which keeps the order and repeated names.
      for (const auto& [name, value] : answer.headers) entry["headers"].push_back({name, value});
      if (answer.declaredLength) entry["length"] = *answer.declaredLength;
      if (answer.noLength) entry["noLength"] = true;
      list.push_back(entry);
    }
  }
  testsupport::writeFile(directory_ / "script.json", document.dump());
  // Created up front so that requests() finds a file, and returns an empty list, even if nothing
  // was ever sent.
  testsupport::writeFile(directory_ / "requests.log", "");
  const auto portFile = directory_ / "port";
  process_.emplace(std::vector<std::string>{"python3", REPLAY_SERVER, "--port-file", portFile.string(),
                                            "--script", (directory_ / "script.json").string(), "--log",
                                            (directory_ / "requests.log").string()},
                   directory_ / "server.log");
  port_ = testsupport::waitForPortFile(portFile, *process_, testsupport::peerStartLimit);
}

std::unique_ptr<VantrelOCI::RegistryClient> ReplayServer::client(
    std::optional<VantrelOCI::RetryOptions> retryOptions, std::int64_t bufferSize) const {
  return std::make_unique<VantrelOCI::RegistryClient>("127.0.0.1", "http", port_, nullptr, std::nullopt,
                                                      std::move(retryOptions), bufferSize);
}

std::vector<RecordedRequest> ReplayServer::requests() const {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(testsupport::readFile(directory_ / "requests.log"));
  // The log holds one JSON object per line, in the order the server wrote them.
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line);
    RecordedRequest request{entry["method"], entry["path"], entry["query"], {}, entry["bodyLength"]};
    for (const auto& header : entry["headers"]) request.headers.emplace_back(header[0], header[1]);
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace transfertests
