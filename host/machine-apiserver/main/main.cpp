// The platform's machine service, started by launchd as the machine plugin:
//   machine-apiserver start [--resources <directory>] [--debug]
// It serves the machine routes under "com.veduv.container.core.machine-apiserver"
// from its machine store in its plugin state directory; the resources
// directory holds the templates of every machine bundle. It logs to
// <log root>/machine-apiserver.log when the platform has a log root, else to
// the system log under the subsystem "com.veduv.container".
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "ContainerLog/ServiceLogger.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/MachineAPIService/Client/MachineRoutesAndKeys.h"
#include "machine-apiserver/MachineService.h"

namespace {

using ContainerXPC::XPCServer;

constexpr const char* usage = "usage: machine-apiserver start [--resources <directory>] [--debug]\n";

int serve(bool debug, const std::filesystem::path& resources) {
  std::optional<std::filesystem::path> logFile;
  if (const auto& logRoot = ContainerPlugin::LogRoot::path()) logFile = *logRoot / "machine-apiserver.log";
  auto log =
      ContainerLog::ServiceLogger::bootstrap("com.veduv.container", "MachineAPIServer", {}, debug, logFile);
  machineapiserver::MachineService machines(ContainerPlugin::PluginStateRoot("machine-apiserver").path(),
                                            resources, log);
  log.info("machine service started", ContainerLog::Metadata{{"resources", resources.string()}});
  XPCServer server(std::string(MachineAPIClient::machineServiceName), machines.routes(),
                   spdlog::default_logger());
  server.listen();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  // Without the option, the resources beside the plugin's bin/.
  std::filesystem::path resources =
      std::filesystem::absolute(std::filesystem::path(argv[0])).parent_path().parent_path() / "resources";
  bool valid = argc >= 2 && std::string_view(argv[1]) == "start";
  for (int i = 2; valid && i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--debug")
      debug = true;
    else if (argument == "--resources" && i + 1 < argc)
      resources = argv[++i];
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
    return serve(debug, resources);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "machine-apiserver: %s\n", error.what());
    return 1;
  }
}
