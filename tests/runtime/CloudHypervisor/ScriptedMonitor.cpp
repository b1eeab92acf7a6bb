/*
 * Runs a Python monitor as a child process for a test and reads back the requests it logged. The
 * constructor returns once the process has signalled that it is ready, so a test can connect
 * straight away. The log holds one JSON object per line and is parsed afresh on each call to
 * `requests`.
 */
#include "ScriptedMonitor.h"

#include <strings.h>

#include <chrono>
#include <sstream>

#include "JSONCoding/FileURL.h"

namespace monitortests {

// Header names match without regard to case, as HTTP requires. Repeated fields are returned in the
// order received, and an absent one gives an empty list.
std::vector<std::string> RecordedRequest::values(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [fieldName, value] : headers)
    if (strcasecmp(fieldName.c_str(), name.c_str()) == 0) found.push_back(value);
  return found;
}

// The initialiser uses directory_, so that member must be declared before socketPath_. The script
// is written before the process that is given its path starts.
ScriptedMonitor::ScriptedMonitor(const nlohmann::json& script) : socketPath_(directory_ / "api.sock") {
  testsupport::writeFile(directory_ / "script.json", script.dump());
  const auto readyFile = directory_ / "ready";
  process_.emplace(
      std::vector<std::string>{"python3", SCRIPTED_MONITOR, "--socket", socketPath_.string(), "--script",
                               (directory_ / "script.json").string(), "--request-log",
                               (directory_ / "requests.jsonl").string(), "--ready-file", readyFile.string()},
      directory_ / "server.log");
  testsupport::waitForFile(readyFile, *process_, testsupport::peerStartLimit);
}

std::string ScriptedMonitor::socketURL() const {
  return JSONCoding::fileURLString(socketPath_);
}

std::vector<RecordedRequest> ScriptedMonitor::requests() const {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(testsupport::readFile(directory_ / "requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto entry = nlohmann::json::parse(line);
    RecordedRequest request{entry["method"], entry["target"], entry["version"], {}, entry["body"]};
    for (const auto& field : entry["headers"]) request.headers.emplace_back(field[0], field[1]);
    requests.push_back(std::move(request));
  }
  return requests;
}

nlohmann::json answer(int status, const std::string& reason, const std::string& body) {
  return {{"status", status}, {"reason", reason}, {"body", body}};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string fixture(const std::string& name) {
  return testsupport::readFile(testsupport::fixturesDir() / "CloudHypervisor" / name);
}

}  // namespace monitortests
