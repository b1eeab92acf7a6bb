// What the client tests share: a private runtime directory with a fake API
// server in it, records as the server would send them, and failure capture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../../../host/xpc/XPCTestSupport.h"
#include "ContainerLog/Logger.h"
#include "ContainerResource/Network.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Thrown.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/UniqueDescriptor.h"

namespace clienttests {

class APIServerTest : public ::testing::Test {
 protected:
  xpctest::RuntimeDirectory runtime_;
  testsupport::FakeAPIServer server_;
};

// Collects what a logger hands over; copies share the collection.
class CollectingHandler : public ContainerLog::LogHandler {
 public:
  explicit CollectingHandler(std::shared_ptr<std::vector<ContainerLog::LogEvent>> events)
      : events_(std::move(events)) {}
  std::unique_ptr<LogHandler> clone() const override { return std::make_unique<CollectingHandler>(*this); }
  void log(const ContainerLog::LogEvent& event) override { events_->push_back(event); }

 private:
  std::shared_ptr<std::vector<ContainerLog::LogEvent>> events_;
};

struct RecordingLogger {
  std::shared_ptr<std::vector<ContainerLog::LogEvent>> events =
      std::make_shared<std::vector<ContainerLog::LogEvent>>();
  ContainerLog::Logger logger{"test", std::make_unique<CollectingHandler>(events)};

  explicit RecordingLogger(ContainerLog::LogLevel level = ContainerLog::LogLevel::info) {
    logger.setLogLevel(level);
  }
};

// The exception `call` throws, as the given type; fails when it throws none.
template <class Error = VantrelError, class Body>
Error thrownBy(Body&& call) {
  return testsupport::thrownBy<Error>(std::forward<Body>(call));
}

// The error a VantrelError carries as its cause.
inline VantrelError causeOf(const VantrelError& error) {
  if (!error.cause) throw std::runtime_error("no cause");
  try {
    std::rethrow_exception(error.cause);
  } catch (const VantrelError& cause) {
    return cause;
  }
  throw std::runtime_error("the cause is no VantrelError");
}

// A record fixture of tests/fixtures/ContainerResource, without its final newline.
inline std::string recordFixture(const std::string& name) {
  std::string text = testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The first process of the record fixture "process-configurations.json".
inline ContainerResource::ProcessConfiguration sampleProcess() {
  return JSONCoding::decode<std::vector<ContainerResource::ProcessConfiguration>>(
             recordFixture("process-configurations.json"))
      .front();
}

// A NAT network as the API server lists it, with the builtin role or none.
inline std::string networkJSON(const std::string& name, bool builtin) {
  using namespace ContainerResource;
  return JSONCoding::encode(NetworkResource(
      NetworkConfiguration(
          name, NetworkMode::nat, std::nullopt, std::nullopt,
          builtin ? ResourceLabels(ResourceLabels::Map{{"com.veduv.container.resource.role", "builtin"}})
                  : ResourceLabels(),
          "container-network-vmnet", {}),
      NetworkStatus(VantrelExtras::CIDRv4("10.0.0.0/16"), VantrelExtras::IPv4Address("10.0.0.1"),
                    std::nullopt)));
}

// A JSON array of the encoded entries.
inline std::string jsonArray(const std::vector<std::string>& entries) {
  std::string text = "[";
  for (const auto& entry : entries) text += (text.size() > 1 ? "," : "") + entry;
  return text + "]";
}

// Both ends of a close-on-exec pipe.
struct Pipe {
  VantrelOS::UniqueDescriptor readEnd;
  VantrelOS::UniqueDescriptor writeEnd;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
};

// Everything that can be read from the descriptor until its end.
inline std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(count));
  return text;
}

}  // namespace clienttests
