// The platform's machine service, started by launchd as the machine plugin:
//   machine-apiserver start [--resources <directory>] [--debug]
// It serves the machine routes under "com.veduv.container.core.machine-apiserver":
// "listMachine" answers from its machine store, one entity a machine in
// "machines" of its plugin state directory; every other route answers an
// "unsupported" error until machines can be made. It logs to
// <log root>/machine-apiserver.log when the platform has a log root, else to
// the system log under the subsystem "com.veduv.container".
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "ContainerLog/ServiceLogger.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "VantrelError/VantrelError.h"

namespace {

using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using MachineAPIClient::MachineKeys;
using MachineAPIClient::MachineRoutes;
using MachineAPIClient::MachineSnapshot;

constexpr const char* usage = "usage: machine-apiserver start [--resources <directory>] [--debug]\n";

std::filesystem::path machineStorePath() {
  auto path = ContainerPlugin::PluginStateRoot("machine-apiserver").path() / "machines";
  std::filesystem::create_directories(path);
  return path;
}

int serve(bool debug) {
  std::optional<std::filesystem::path> logFile;
  if (const auto& logRoot = ContainerPlugin::LogRoot::path()) logFile = *logRoot / "machine-apiserver.log";
  auto log =
      ContainerLog::ServiceLogger::bootstrap("com.veduv.container", "MachineAPIServer", {}, debug, logFile);
  ContainerPersistence::FilesystemEntityStore<MachineSnapshot> machines(machineStorePath(), "machine", log);

  std::map<std::string, XPCServer::RouteHandler> routes;
  routes[std::string(MachineRoutes::listMachine)] = XPCServer::route([&](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, MachineKeys::machines, machines.list());
    return reply;
  });
  for (const auto route : MachineRoutes::all) {
    if (route == MachineRoutes::listMachine) continue;
    routes[std::string(route)] = XPCServer::route([route](const XPCMessage&) -> XPCMessage {
      throw VantrelError(VantrelError::Code::unsupported,
                         "route " + std::string(route) + " is not supported by this machine service yet");
    });
  }

  log.info("machine service started", ContainerLog::Metadata{{"store", machines.path().string()}});
  XPCServer server(std::string(MachineAPIClient::machineServiceName), std::move(routes),
                   spdlog::default_logger());
  server.listen();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  bool valid = argc >= 2 && std::string_view(argv[1]) == "start";
  for (int i = 2; valid && i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--debug")
      debug = true;
    else if (argument == "--resources" && i + 1 < argc)
      ++i;  // the plugin has no resources of its own
    else
      valid = false;
  }
  if (!valid) {
    std::fputs(usage, stderr);
    return 2;
  }
  // A client that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return serve(debug);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "machine-apiserver: %s\n", error.what());
    return 1;
  }
}
