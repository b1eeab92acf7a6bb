// A protocol-level stand-in for an XPC container service (the API server by
// default), for tests of the code that talks to one: clients and commands.
// It is a real XPCServer on the service's real socket, in a child process,
// answering each route from a short script the test gives, and recording
// every request it receives: route, keys, value types and values, which open
// file each descriptor is, and which client connection it came on.
//
//   xpctest::RuntimeDirectory runtime;  // a private XDG_RUNTIME_DIR first (tests/host/xpc)
//   testsupport::FakeAPIServer server;  // serves "com.veduv.container.apiserver"
//   server.answer("containerList", testsupport::FakeReply().data("containers", "[]"));
//   server.answer("containerStop", testsupport::FakeReply::error("notFound", "no such container"));
//   server.answer("networkList", testsupport::FakeReply().after(1500ms));
//   server.start();
//   ... run the client or command (a child inherits the runtime directory) ...
//   auto request = server.onlyRequest();
//   EXPECT_EQ(request.route, "containerList");
//   EXPECT_EQ(request.type("listFilters"), "data");
//   EXPECT_EQ(request.text("listFilters"), R"({"ids":[],"labels":{}})");
//
// The replies of one route are used in the order given, one per request; a
// request for which none is left gets the error reply unsupported "no
// scripted reply left for <route>". Routes never scripted get the XPC
// server's own "unsupported route" error and are not recorded. Descriptors
// the test hands over should be made close-on-exec (pipe2 with O_CLOEXEC),
// or the child started afterwards keeps copies of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace xpctest {
class PeerProcess;
}

namespace testsupport {

class FakeReply {
 public:
  FakeReply& string(std::string key, std::string value);
  FakeReply& boolean(std::string key, bool value);
  FakeReply& int64(std::string key, std::int64_t value);
  FakeReply& uint64(std::string key, std::uint64_t value);
  FakeReply& data(std::string key, std::string bytes);
  // The read end of a pipe that holds `text`, its write end closed.
  FakeReply& fileHolding(std::string key, std::string text);
  // An array of such pipe ends.
  FakeReply& filesHolding(std::string key, std::vector<std::string> texts);
  // An array of the files at these paths, each opened for reading when the
  // reply is sent: seekable, and showing what the test appends later.
  FakeReply& openFiles(std::string key, std::vector<std::string> paths);
  // One end of a socket pair whose other end the server echoes until it closes.
  FakeReply& echoSocket(std::string key);
  // Answers only after the delay (the request is recorded at once).
  FakeReply& after(std::chrono::milliseconds delay);
  // Before answering, sends one batch of these counting events (by their
  // keys, such as "progressUpdateAddSize") on the request's progress side
  // channel; several calls send several batches, in order. The channel is
  // closed before the reply leaves, as a service closes it.
  FakeReply& progress(std::vector<std::pair<std::string, std::int64_t>> counts);
  // For "containerBootstrap" or "containerCreateProcess": the request's
  // "stdin", "stdout" and "stderr" become a fake process that copies its
  // standard input to its standard output until end of input or an EOT byte
  // (what Ctrl-D sends from a raw terminal), then closes its output and
  // ends. With holdOutput the server keeps the output open after the end,
  // like a process whose output a child of its own still holds.
  FakeReply& echoProcess(bool holdOutput = false);
  // Answers only once that fake process has ended (for "containerWait").
  FakeReply& afterProcessEnds();
  // Before answering (also with an error), writes `content` to the file at
  // the path the request holds under `pathKey`, as a service that writes
  // its result into a file the client names.
  FakeReply& writingFile(std::string pathKey, std::string content);

  // The reply carries this error payload instead of values.
  static FakeReply error(std::string code, std::string message);
  // The server process ends instead of answering (after recording the request).
  static FakeReply hangUp();

 private:
  friend class FakeAPIServer;
  struct Value {
    std::string key;
    std::string type;
    std::vector<std::string> texts;
  };
  std::vector<Value> values_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> progress_;
  std::optional<bool> echoProcessHoldingOutput_;
  bool afterProcessEnds_ = false;
  std::optional<std::pair<std::string, std::string>> writeFile_;
  std::optional<std::pair<std::string, std::string>> error_;
  bool hangUp_ = false;
};

struct RecordedValue {
  // "string", "bool", "int64", "uint64", "date", "data", "fd", "array",
  // "dictionary", "endpoint" or "null".
  std::string type;
  // Strings and data: the bytes. Numbers and dates: decimal. Bools: "true" or
  // "false". Descriptors: FakeAPIServer::identity() of the open file.
  std::string text;
  std::vector<RecordedValue> elements;  // of an array
};

struct RecordedRequest {
  std::string route;
  // Numbered from 1 in the order the server first saw each connection.
  int connection = 0;
  // Every key but the route's.
  std::map<std::string, RecordedValue> values;

  bool has(const std::string& key) const { return values.contains(key); }
  // Empty when the key is absent.
  std::string type(const std::string& key) const;
  std::string text(const std::string& key) const;
};

class FakeAPIServer {
 public:
  explicit FakeAPIServer(std::string service = "com.veduv.container.apiserver");
  ~FakeAPIServer();
  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  // Scripts one more reply for the route; before start() only.
  void answer(const std::string& route, FakeReply reply);
  // Starts the child and returns once it takes connections.
  void start();
  // Ends the child.
  void stop();

  // The requests so far, in arrival order, after waiting (up to 20 seconds)
  // for at least `count` of them.
  std::vector<RecordedRequest> requests(std::size_t count = 0) const;
  // The requests so far to the route, in arrival order.
  std::vector<RecordedRequest> requestsFor(const std::string& route) const;
  // The one request received; fails the test when there was not exactly one.
  RecordedRequest onlyRequest() const;

  // "<device>:<inode>" of an open descriptor: what a request records for a
  // descriptor that is the same open file.
  static std::string identity(int fd);

 private:
  std::string service_;
  TemporaryDirectory scratch_;
  std::vector<std::pair<std::string, FakeReply>> script_;
  std::unique_ptr<xpctest::PeerProcess> process_;
};

}  // namespace testsupport
