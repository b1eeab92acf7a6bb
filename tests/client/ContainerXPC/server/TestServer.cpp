// A service for the client tests, served with XPCServer.
//   ContainerXPCTestServer <service> [<uid>]   (drops to <uid> first when given)
// Routes: "echo" (returns "text"), "sleep" (answers after "ms" milliseconds;
// appends "started" to the file at "started" when it begins),
// "fail" (throws a VantrelError of "code" with "message", and a cause when
// "cause" is set), "volume" and "plain" (throw other error types), "touch"
// (creates the file at "path"), "readfd" (returns what the descriptor "fd"
// holds), "makefds" (returns two pipes holding "one" and "two"), "watch"
// (registers disconnect handlers appending "A" and "B" to "path"), "hold"
// (appends "started" to the file at "started", waits until the file at
// "release" exists and returns in "running" how many holds ran when it began).
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ContainerXPC/XPCServer.h"
#include "xpc/RuntimeDirectory.h"

using namespace ContainerXPC;

namespace {

struct VolumeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void append(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

VantrelOS::FileHandle pipeHolding(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  if (::write(fds[1], text.data(), text.size()) < 0) throw std::runtime_error("write");
  ::close(fds[1]);
  return VantrelOS::FileHandle(fds[0], true);
}

std::map<std::string, XPCServer::RouteHandler> routes() {
  std::map<std::string, XPCServer::RouteHandler> table;
  table["echo"] = XPCServer::route([](const XPCMessage& request) {
    auto reply = request.reply();
    reply.set("text", request.string("text").value_or(""));
    return reply;
  });
  table["sleep"] = [](const XPCMessage& request, const std::shared_ptr<XPCServerSession>&) {
    if (auto started = request.string("started")) append(*started, "started");
    std::this_thread::sleep_for(std::chrono::milliseconds(request.int64("ms")));
    if (auto path = request.string("path")) append(*path, "slept");
    auto reply = request.reply();
    reply.set("ms", request.int64("ms"));
    return reply;
  };
  table["fail"] = XPCServer::route([](const XPCMessage& request) -> XPCMessage {
    const std::string code = request.string("code").value_or("unknown");
    if (request.boolean("cause"))
      throw VantrelError(code, request.string("message").value_or(""),
                         std::make_exception_ptr(std::runtime_error("disk full")));
    throw VantrelError(code, request.string("message").value_or(""), nullptr);
  });
  table["volume"] =
      XPCServer::route([](const XPCMessage&) -> XPCMessage { throw VolumeError("name is taken"); });
  table["plain"] =
      XPCServer::route([](const XPCMessage&) -> XPCMessage { throw std::runtime_error("plain failure"); });
  table["touch"] = XPCServer::route([](const XPCMessage& request) {
    append(request.string("path").value_or("/dev/null"), "touched");
    return request.reply();
  });
  table["readfd"] = XPCServer::route([](const XPCMessage& request) {
    auto reply = request.reply();
    if (auto handle = request.fileHandle("fd")) {
      auto bytes = handle->read(4096);
      reply.set("text", std::string(bytes.begin(), bytes.end()));
    }
    return reply;
  });
  table["makefds"] = XPCServer::route([](const XPCMessage& request) {
    auto reply = request.reply();
    reply.set("fds", std::vector<VantrelOS::FileHandle>{pipeHolding("one"), pipeHolding("two")});
    return reply;
  });
  table["watch"] = [](const XPCMessage& request, const std::shared_ptr<XPCServerSession>& session) {
    const std::string path = request.string("path").value_or("/dev/null");
    session->onDisconnect([path] { append(path, "A"); });
    session->onDisconnect([path] { append(path, "B"); });
    return request.reply();
  };
  table["hold"] = XPCServer::route([](const XPCMessage& request) {
    static std::atomic<std::int64_t> running{0};
    const std::int64_t now = ++running;
    append(request.string("started").value_or("/dev/null"), "started");
    const std::filesystem::path release = request.string("release").value_or("");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --running;
    auto reply = request.reply();
    reply.set("running", now);
    return reply;
  });
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ContainerXPCTestServer <service> [<uid>]\n");
    return 2;
  }
  if (argc > 2) {
    const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      std::perror("setuid");
      return 1;
    }
  }
  const auto path = xpc::serviceSocketPath(argv[1], false);
  ::unlink(path.c_str());  // left by a server the tests killed

  auto log = spdlog::stderr_color_mt("server");
  log->flush_on(spdlog::level::trace);
  XPCServer server(argv[1], routes(), log);
  std::thread serving([&server] { server.listen(); });

  // Probing with a bare connection would log a connection error; the socket
  // file appears only once the listener takes connections.
  while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("ready\n");
  std::fflush(stdout);
  serving.join();
}
