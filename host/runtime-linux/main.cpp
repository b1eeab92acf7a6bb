// The runtime service of one container, started by launchd as an instance of
// the runtime plugin:
//   container-runtime-linux start --root <sandbox directory> --uuid <container id>
//                                 [--resources <directory>] [--debug]
// It reads "runtime-configuration.json" in the sandbox directory and serves
// the Mach service "com.veduv.container.runtime.container-runtime-linux.<id>",
// whose one route hands out the endpoint on which every other runtime route
// is answered. The process owns the container's sandbox, so the container
// lives on while its clients (the API server) come and go. Its log goes to
// "runtime.log" in the sandbox directory.
//
// CONTAINER_SANDBOX_CGROUP_PARENT, when set, names the group the sandbox's
// control groups are made under. SIGTERM and SIGINT stop the sandbox and end
// the service, as the shutdown route does.
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ContainerLog/ServiceLogger.h"
#include "ContainerSetup.h"
#include "ContainerXPC/XPCServer.h"
#include "SandboxService.h"
#include "Services/Runtime/Client/RuntimeClient.h"
#include "Vantrel/VZVirtualMachineManager.h"
#include "VantrelOS/SignalWatcher.h"
#include "sandbox/Settings.h"
#include "xpc/Connection.h"

namespace {

constexpr const char* runtimeName = "container-runtime-linux";
constexpr const char* usage =
    "usage: container-runtime-linux start --root <directory> --uuid <id> [--resources <directory>] "
    "[--debug]\n";

struct Arguments {
  std::filesystem::path root;
  std::string id;
  bool debug = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "start") return std::nullopt;
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--debug")
      arguments.debug = true;
    else if (argument == "--root" && i + 1 < argc)
      arguments.root = argv[++i];
    else if (argument == "--uuid" && i + 1 < argc)
      arguments.id = argv[++i];
    else if (argument == "--resources" && i + 1 < argc)
      ++i;  // the plugin has no resources of its own
    else
      return std::nullopt;
  }
  if (arguments.root.empty() || arguments.id.empty()) return std::nullopt;
  return arguments;
}

void applySandboxSettings() {
  const char* cgroupParent = std::getenv("CONTAINER_SANDBOX_CGROUP_PARENT");
  if (!cgroupParent || !*cgroupParent) return;
  auto settings = sandbox::Settings::current();
  settings.cgroupParent = cgroupParent;
  sandbox::Settings::set(settings);
}

int serveLogged(const Arguments& arguments, ContainerLog::Logger& log);

int serve(const Arguments& arguments) {
  auto log = ContainerLog::ServiceLogger::bootstrap(std::string("com.veduv.container.") + runtimeName,
                                                    "RuntimeService", {{"id", arguments.id}}, arguments.debug,
                                                    arguments.root / "runtime.log");
  try {
    return serveLogged(arguments, log);
  } catch (const std::exception& error) {
    // Its standard error goes nowhere under launchd: the log tells why it ended.
    log.error("runtime service failed", ContainerLog::Metadata{{"error", error.what()}});
    throw;
  }
}

int serveLogged(const Arguments& arguments, ContainerLog::Logger& log) {
  applySandboxSettings();
  auto configuration = RuntimeClient::RuntimeConfiguration::readRuntimeConfiguration(arguments.root);
  auto vmm = std::make_shared<Vantrel::VZVirtualMachineManager>(
      configuration.kernel, runtimelinux::mountOf(configuration.initialFilesystem), false, false,
      spdlog::default_logger());

  const std::string label = RuntimeClient::RuntimeClient::machServiceLabel(runtimeName, arguments.id);
  const xpc::xpc_connection_t listener = xpc::xpc_connection_create(nullptr, nullptr);
  const xpc::xpc_endpoint_t endpoint = xpc::xpc_endpoint_create(listener);
  if (!endpoint) throw std::runtime_error("cannot make the runtime service's endpoint");

  std::optional<ContainerXPC::XPCServer> endpointServer;
  std::optional<ContainerXPC::XPCServer> namedServer;
  const auto stopServing = [&] {
    if (namedServer) namedServer->cancel();
    if (endpointServer) endpointServer->cancel();
  };
  runtimelinux::SandboxService service(arguments.id, std::move(configuration), vmm, log, stopServing);
  endpointServer.emplace(listener, service.routes(), spdlog::default_logger());
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> namedRoutes;
  namedRoutes.emplace(std::string(RuntimeClient::RuntimeRoutes::createEndpoint),
                      ContainerXPC::XPCServer::route([endpoint](const ContainerXPC::XPCMessage& request) {
                        auto reply = request.reply();
                        reply.set(RuntimeClient::RuntimeKeys::runtimeServiceEndpoint, endpoint);
                        return reply;
                      }));
  namedServer.emplace(label, std::move(namedRoutes), spdlog::default_logger());

  const auto onSignal = [&](int) { stopServing(); };
  const std::uint64_t watches[] = {VantrelOS::SignalWatcher::watch(SIGTERM, onSignal),
                                   VantrelOS::SignalWatcher::watch(SIGINT, onSignal)};
  log.info("runtime service started", ContainerLog::Metadata{{"label", label}});
  std::jthread endpointThread([&] { endpointServer->listen(); });
  namedServer->listen();
  endpointServer->cancel();
  endpointThread.join();
  for (const auto watch : watches) VantrelOS::SignalWatcher::unwatch(watch);
  service.stopSandbox();
  log.info("runtime service stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fputs(usage, stderr);
    return 2;
  }
  // A client that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return serve(*arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "container-runtime-linux: %s\n", error.what());
    return 1;
  }
}
