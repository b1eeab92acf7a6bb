// A small service for the launchd tests, run as a launchd job:
//   launchdTestService <service> [<milliseconds before listening>]
// Route "whoami" answers with the process id under "pid" and the value of
// the environment variable named by "name" under "value".
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ContainerXPC/XPCServer.h"

using namespace ContainerXPC;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: launchdTestService <service>\n");
    return 2;
  }
  std::map<std::string, XPCServer::RouteHandler> routes;
  routes["whoami"] = XPCServer::route([](const XPCMessage& request) {
    auto reply = request.reply();
    reply.set("pid", static_cast<std::int64_t>(::getpid()));
    const char* value = std::getenv(request.string("name").value_or("").c_str());
    reply.set("value", value ? value : "");
    return reply;
  });
  // A service that is slow to start.
  if (argc > 2) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  XPCServer server(argv[1], std::move(routes), spdlog::null_logger_mt("service"));
  server.listen();
}
