// The child process behind FakeAPIServer (FakeAPIServer.h):
//   FakeAPIServerProcess <service> <script.json> <requests.jsonl>
// Serves the scripted routes on the service name, appends one JSON line per
// received request to the requests file before answering, and prints
// "ready" once it takes connections.
#include <fcntl.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "ContainerXPC/XPCServer.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateService.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateWire.h"
#include "VantrelExtras/ByteBinding.h"
#include "VantrelOS/UniqueDescriptor.h"
#include "xpc/RuntimeDirectory.h"

using namespace ContainerXPC;
using nlohmann::json;

namespace {

std::string hex(const void* bytes, std::size_t length) {
  return VantrelExtras::hexEncodedString(std::span(static_cast<const std::uint8_t*>(bytes), length));
}

std::string identity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return "unreadable";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Hex keeps the line valid JSON whatever bytes the value holds: "AB" is written as "4142", and
// readRequests() decodes it.
json recorded(std::string_view type, std::string_view text) {
  return {{"type", type}, {"text", hex(text.data(), text.size())}};
}

json describe(const xpc::xpc_object_t& value) {
  using namespace xpc;
  switch (xpc_get_type(value)) {
    case XPC_TYPE_STRING:
      return recorded("string", xpc_string_get_string_ptr(value));
    case XPC_TYPE_BOOL:
      return recorded("bool", xpc_bool_get_value(value) ? "true" : "false");
    case XPC_TYPE_INT64:
      return recorded("int64", std::to_string(xpc_int64_get_value(value)));
    case XPC_TYPE_UINT64:
      return recorded("uint64", std::to_string(xpc_uint64_get_value(value)));
    case XPC_TYPE_DATE:
      return recorded("date", std::to_string(xpc_date_get_value(value)));
    case XPC_TYPE_DATA:
      return {{"type", "data"}, {"text", hex(xpc_data_get_bytes_ptr(value), xpc_data_get_length(value))}};
    case XPC_TYPE_FD: {
      // The duplicate refers to the same open file, so its device and inode are those of the
      // descriptor the client sent.
      VantrelOS::UniqueDescriptor fd(xpc_fd_dup(value));
      return recorded("fd", identity(fd.get()));
    }
    case XPC_TYPE_ARRAY: {
      json described = recorded("array", "");
      described["elements"] = json::array();
      for (std::size_t index = 0; index < xpc_array_get_count(value); ++index)
        described["elements"].push_back(describe(xpc_array_get_value(value, index)));
      return described;
    }
    // A dictionary is recorded by type alone; its contents do not reach the test.
    case XPC_TYPE_DICTIONARY:
      return recorded("dictionary", "");
    case XPC_TYPE_ENDPOINT:
      return recorded("endpoint", "");
    default:
      return recorded("null", "");
  }
}

// The text is written in full before anyone reads, so it must fit in the pipe's buffer. The write
// end closes on return, and the reader meets end of input right after the text.
VantrelOS::FileHandle pipeHolding(const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  VantrelOS::UniqueDescriptor writeEnd(fds[1]);
  if (::write(writeEnd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write");
  return VantrelOS::FileHandle(fds[0], true);
}

// One end of a socket pair; a thread echoes what arrives at the other end.
VantrelOS::FileHandle echoSocket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  // The thread owns the far end through its capture and ends when read() reports end of input or
  // an error, or a write falls short. It is detached so that the reply can be sent while it runs.
  std::thread([served = VantrelOS::UniqueDescriptor(fds[1])] {
    char buffer[4096];
    for (ssize_t count; (count = ::read(served.get(), buffer, sizeof buffer)) > 0;)
      if (::write(served.get(), buffer, static_cast<std::size_t>(count)) != count) break;
  }).detach();
  return VantrelOS::FileHandle(fds[0], true);
}

// The process behind an echoProcess reply: a thread that copies its standard
// input to its standard output until end of input or an EOT byte.
class FakeProcess {
 public:
  void start(std::optional<VantrelOS::FileHandle> input, std::optional<VantrelOS::FileHandle> output,
             std::optional<VantrelOS::FileHandle> errors, bool holdOutput) {
    // The thread's copies of the handles keep the streams open until it ends. It also uses this
    // object after start() returns, so the FakeProcess has to outlive it.
    std::thread([this, input, output, errors, holdOutput] {
      // Without an input the process ends at once; without an output, -1 tells echo() to read and
      // discard.
      if (input) echo(input->fileDescriptor(), output ? output->fileDescriptor() : -1);
      std::lock_guard lock(mutex_);
      // Unless held here, the output ends go with this thread.
      if (holdOutput) held_.insert(held_.end(), {output, errors});
      ended_ = true;
      changed_.notify_all();
    }).detach();
  }

  // Returns at once if the end came before the call, and blocks for as long as no process has been
  // started. ended_ is not reset, so after one fake process has ended later waits pass straight
  // through.
  void waitForEnd() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  static void echo(int input, int output) {
    constexpr char endOfTransmission = 0x04;
    char buffer[4096];
    for (ssize_t count; (count = ::read(input, buffer, sizeof buffer)) > 0;) {
      // With "ab", EOT, "cd" in the buffer, end points at offset 2: "ab" is copied, then the check
      // after the inner loop returns and drops the rest. Without an EOT, end equals buffer + count
      // and reading goes on.
      const char* end = std::find(buffer, buffer + count, endOfTransmission);
      for (const char* at = buffer; at < end;) {
        // write() may take fewer bytes than asked, hence the loop. With no output the whole piece
        // counts as written.
        const ssize_t written =
            output >= 0 ? ::write(output, at, static_cast<std::size_t>(end - at)) : end - at;
        if (written <= 0) return;
        at += written;
      }
      if (end != buffer + count) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::vector<std::optional<VantrelOS::FileHandle>> held_;
};

// Sends the messages on the request's progress side channel, as a service
// does, and closes it.
void sendProgress(const XPCMessage& request, const json& messages) {
  if (messages.empty()) return;
  const auto service = ContainerAPIClient::ProgressUpdateService::create(request);
  if (!service) return;
  for (const auto& message : messages) {
    std::vector<TerminalProgress::ProgressUpdateEvent> events;
    for (const auto& count : message) {
      const auto key = count.at(0).get<std::string>();
      // Keys that match no table entry, or one without fromValue, add no event.
      for (const auto& entry : ContainerAPIClient::progressUpdateKeys)
        if (entry.key == key && entry.fromValue)
          events.push_back(entry.fromValue(count.at(1).get<std::int64_t>()));
    }
    service->handler(events);
  }
}

// One scripted reply as read from the JSON. values stays in JSON form until the reply is built, so
// pipes are made and files opened at that moment and not at start-up.
struct Reply {
  std::chrono::milliseconds delay{0};
  json progress = json::array();
  std::optional<bool> echoProcessHoldingOutput;
  bool afterProcessEnds = false;
  bool hangUp = false;
  std::optional<std::pair<std::string, std::string>> writeFile;
  std::optional<std::pair<std::string, std::string>> error;
  json values;
};

// Holds the replies still to be given. The constructor queues them by route in script order,
// routes() offers those routes to the server, and answer() takes one reply per request.
class Script {
 public:
  Script(const json& script, std::string recordPath) : recordPath_(std::move(recordPath)) {
    for (const auto& entry : script) {
      Reply reply;
      reply.delay = std::chrono::milliseconds(entry.at("delayMs").get<std::int64_t>());
      reply.hangUp = entry.at("hangUp").get<bool>();
      reply.afterProcessEnds = entry.at("afterProcessEnds").get<bool>();
      if (entry.contains("echoProcess"))
        reply.echoProcessHoldingOutput = entry["echoProcess"].at("holdOutput").get<bool>();
      if (entry.contains("writeFile"))
        reply.writeFile = {entry["writeFile"].at("pathKey").get<std::string>(),
                           entry["writeFile"].at("content").get<std::string>()};
      if (entry.contains("error"))
        reply.error = {entry["error"].at("code").get<std::string>(),
                       entry["error"].at("message").get<std::string>()};
      reply.values = entry.at("values");
      reply.progress = entry.at("progress");
      replies_[entry.at("route").get<std::string>()].push_back(std::move(reply));
    }
  }

  std::map<std::string, XPCServer::RouteHandler> routes() {
    std::map<std::string, XPCServer::RouteHandler> table;
    // A route stays in the table when its queue runs empty, so a used-up route still reaches
    // answer() and gets its error there. The handlers capture this, so the Script must outlive the
    // server.
    for (const auto& [route, replies] : replies_)
      table[route] = [this](const XPCMessage& request, const std::shared_ptr<XPCServerSession>& session) {
        return answer(request, session);
      };
    return table;
  }

 private:
  // The order of steps matters: the request is recorded before anything can end or delay the
  // answer, progress goes out before the delay, and the file is written before an error is thrown,
  // so a reply can both leave a file and fail.
  XPCMessage answer(const XPCMessage& request, const std::shared_ptr<XPCServerSession>& session) {
    const std::string route = request.string(XPCMessage::routeKey).value_or("");
    std::optional<Reply> reply;
    {
      // Recording and taking a reply share one lock, so with concurrent requests the recorded
      // lines follow the order in which replies are handed out. The lock ends before the delays,
      // so a slow reply does not hold up other requests here.
      std::lock_guard lock(mutex_);
      record(route, request, session);
      auto& queue = replies_[route];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!reply) throw VantrelError(VantrelError::Code::unsupported, "no scripted reply left for " + route);
    // _exit() skips destructors and stream flushing; record() has already flushed the request, so
    // it is not lost.
    if (reply->hangUp) ::_exit(0);
    if (reply->echoProcessHoldingOutput)
      process_.start(request.fileHandle("stdin"), request.fileHandle("stdout"), request.fileHandle("stderr"),
                     *reply->echoProcessHoldingOutput);
    sendProgress(request, reply->progress);
    std::this_thread::sleep_for(reply->delay);
    // mutex_ must not be held here: the wait can last until the client ends the process's input,
    // and other requests may have to be answered meanwhile.
    if (reply->afterProcessEnds) process_.waitForEnd();
    if (reply->writeFile) {
      std::ofstream file(request.string(reply->writeFile->first).value_or(""),
                         std::ios::binary | std::ios::trunc);
      file << reply->writeFile->second;
    }
    if (reply->error)
      throw VantrelError(std::string_view(reply->error->first), reply->error->second, nullptr);

    XPCMessage message = request.reply();
    for (const auto& value : reply->values) {
      const std::string key = value.at("key").get<std::string>();
      const std::string type = value.at("type").get<std::string>();
      const auto texts = value.at("texts").get<std::vector<std::string>>();
      // Numbers and booleans arrive as text, as FakeReply stored them: "-1" goes through stoll,
      // and a boolean is true just for "true".
      if (type == "string")
        message.set(key, texts.at(0));
      else if (type == "bool")
        message.set(key, texts.at(0) == "true");
      else if (type == "int64")
        message.set(key, std::int64_t(std::stoll(texts.at(0))));
      else if (type == "uint64")
        message.set(key, std::uint64_t(std::stoull(texts.at(0))));
      else if (type == "data")
        message.set(key,
                    std::span(reinterpret_cast<const std::uint8_t*>(texts.at(0).data()), texts.at(0).size()));
      else if (type == "fd")
        message.set(key, pipeHolding(texts.at(0)));
      else if (type == "fds") {
        std::vector<VantrelOS::FileHandle> handles;
        for (const auto& text : texts) handles.push_back(pipeHolding(text));
        message.set(key, handles);
      } else if (type == "openFiles") {
        std::vector<VantrelOS::FileHandle> handles;
        for (const auto& path : texts) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) throw std::runtime_error("open " + path);
          handles.emplace_back(fd, true);
        }
        message.set(key, handles);
      } else if (type == "echoSocket")
        message.set(key, echoSocket());
      else
        throw std::runtime_error("unknown reply value type " + type);
    }
    return message;
  }

  void record(const std::string& route, const XPCMessage& request,
              const std::shared_ptr<XPCServerSession>& session) {
    // size() is read before the insertion, so the first session gets 1 and the next new one 2; a
    // known session keeps its number.
    auto at = connections_.try_emplace(session, static_cast<int>(connections_.size()) + 1).first;
    json values = json::object();
    xpc::xpc_dictionary_apply(request.underlying(),
                              [&](const std::string& key, const xpc::xpc_object_t& value) {
                                if (key != XPCMessage::routeKey) values[key] = describe(value);
                                return true;
                              });
    // The stream lives for this statement, so the complete line is written out before the client
    // can see an answer.
    std::ofstream(recordPath_, std::ios::app)
        << json{{"route", route}, {"connection", at->second}, {"values", values}}.dump() << "\n"
        << std::flush;
  }

  std::string recordPath_;
  FakeProcess process_;
  // Guards replies_, connections_ and the requests file, so record() must be called with it held;
  // process_ has a lock of its own.
  std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> replies_;
  // Holding the sessions keeps a closed connection's session from being
  // taken for a later one.
  std::map<std::shared_ptr<XPCServerSession>, int> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: FakeAPIServerProcess <service> <script.json> <requests.jsonl>\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::ifstream scriptFile(argv[2]);
  Script script(json::parse(scriptFile), argv[3]);

  // A stale socket must go before listen() starts: the loop below takes the file's existence as
  // the sign of readiness, so an old one would report ready too early.
  const auto path = xpc::serviceSocketPath(argv[1], false);
  ::unlink(path.c_str());  // left by a server a test killed
  auto log = spdlog::stderr_color_mt("fake-apiserver");
  // Flushing at every level keeps log lines even when a reply ends the process through _exit().
  log->flush_on(spdlog::level::trace);
  XPCServer server(argv[1], script.routes(), log);
  std::thread serving([&server] { server.listen(); });

  // The socket file appears only once the listener takes connections.
  while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("ready\n");
  // stdout is buffered when it is not a terminal, and join() below keeps the program from exiting
  // and flushing, so without this the line could stay unseen by the parent.
  std::fflush(stdout);
  serving.join();
}
