// The scripted monitor (scripted_monitor.py) as a test fixture: an HTTP/1.1
// peer on a Unix-domain socket in a temporary directory that answers each
// connection with the next entry of a script and records every request. It
// is stopped when the value goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CloudHypervisor/Error.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace monitortests {

// A time-out no exchange with the scripted monitor comes near.
constexpr std::chrono::nanoseconds generous = std::chrono::seconds(60);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of the fields of that name (any letter case), in order.
  std::vector<std::string> values(const std::string& name) const;
};

class ScriptedMonitor {
 public:
  // One answer per connection, in order (see scripted_monitor.py).
  explicit ScriptedMonitor(const nlohmann::json& script);

  const std::filesystem::path& socketPath() const { return socketPath_; }
  // "file://" and the socket path.
  std::string socketURL() const;

  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  testsupport::TemporaryDirectory directory_;
  std::filesystem::path socketPath_;
  std::optional<testsupport::BackgroundProcess> process_;
};

// An answer entry with a status, reason and body.
nlohmann::json answer(int status, const std::string& reason, const std::string& body = {});

// One answer per case: `base` with the case's `changes` applied.
template <class Cases>
nlohmann::json scriptOf(const nlohmann::json& base, const Cases& cases) {
  auto script = nlohmann::json::array();
  for (const auto& c : cases) {
    auto entry = base;
    entry.update(c.changes);
    script.push_back(std::move(entry));
  }
  return script;
}

std::string text(const std::vector<std::uint8_t>& bytes);

// A fixture file under tests/fixtures/CloudHypervisor.
std::string fixture(const std::string& name);

// The underlying error of a Transport or Decoding failure when it is an E.
template <class E>
const E* underlying(const CloudHypervisor::Error& error) {
  std::exception_ptr cause;
  if (const auto* transport = error.as<CloudHypervisor::Error::Transport>()) cause = transport->error;
  if (const auto* decoding = error.as<CloudHypervisor::Error::Decoding>()) cause = decoding->error;
  if (!cause) return nullptr;
  try {
    std::rethrow_exception(cause);
  } catch (const E& e) {
    return &e;  // owned by the error's payload
  } catch (...) {
    return nullptr;
  }
}

}  // namespace monitortests

#define REQUIRE_SCRIPTED_MONITOR() NARVO_REQUIRE_PROGRAM("python3")
