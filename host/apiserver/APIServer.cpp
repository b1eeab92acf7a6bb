/*
 * Builds the API server's route table from its services and serves it until the listener ends. One
 * ResourceStores object stands behind the container, volume and network services, the container
 * list and the disk usage, so they work from the same records. The order of setup matters: plugins
 * are started before containers are recovered, and the stubs for unanswered routes are added after
 * the real handlers. An unreadable configuration or a failed plugin start is logged and the server
 * carries on.
 */
#include "apiserver/APIServer.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "ContainerLog/ServiceLogger.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerVersion/ReleaseVersion.h"
#include "Services/ContainerAPIService/Client/FileDownloader.h"
#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/ProgressUpdateService.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"
#include "apiserver/ContainerListing.h"
#include "apiserver/ContainerService.h"
#include "apiserver/DiskUsage.h"
#include "apiserver/HealthCheck.h"
#include "apiserver/KernelService.h"
#include "apiserver/NetworkService.h"
#include "apiserver/PlatformNetworking.h"
#include "apiserver/PlatformPlugins.h"
#include "apiserver/PluginService.h"
#include "apiserver/ResourceStores.h"
#include "apiserver/VolumeService.h"

namespace apiserver {

using ContainerAPIClient::XPCKeys;
using ContainerAPIClient::XPCRoute;
using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;

// Goes through the protocol's full route list and makes a throwing handler for each route missing
// from `answered`. The result shares no key with `answered`, so merging it there replaces nothing.
std::map<std::string, XPCServer::RouteHandler> unsupportedRoutes(
    const std::map<std::string, XPCServer::RouteHandler>& answered) {
  std::map<std::string, XPCServer::RouteHandler> routes;
  for (const auto route : XPCRoute::all) {
    if (answered.contains(std::string(route))) continue;
    // The route is captured by value because the handler runs long after this turn of the loop has
    // ended.
    routes.emplace(route, XPCServer::route([route](const XPCMessage&) -> XPCMessage {
                     throw VantrelError(
                         VantrelError::Code::unsupported,
                         "route " + std::string(route) + " is not supported by this API server yet");
                   }));
  }
  return routes;
}

namespace {

// The built-in network's blocks from the system configuration; networks get
// bridges when the server runs as root.
NetworkService::Settings networkSettings(ContainerLog::Logger& log) {
  NetworkService::Settings settings;
  // Set before the configuration is read, so a failed read costs only the configured subnets and
  // not the bridges.
  settings.makeBridges = ::geteuid() == 0;
  try {
    const auto configuration = ContainerPersistence::ConfigurationLoader::load(
        ContainerPersistence::ConfigurationLoader::defaultConfigFiles());
    settings.defaultSubnet = configuration.network().subnet();
    settings.defaultSubnetV6 = configuration.network().subnetv6();
  } catch (const std::exception& error) {
    log.error("failed to read the system configuration; the built-in network takes the default subnet",
              ContainerLog::Metadata{{"error", std::string(error.what())}});
  }
  return settings;
}

// The init image of containers created without one of their own.
std::string defaultInitImage(ContainerLog::Logger& log) {
  try {
    return ContainerPersistence::ConfigurationLoader::load(
               ContainerPersistence::ConfigurationLoader::defaultConfigFiles())
        .vminit()
        .image();
  } catch (const std::exception& error) {
    log.error("failed to read the system configuration; containers need an init image of their own",
              ContainerLog::Metadata{{"error", std::string(error.what())}});
    // Returning instead of rethrowing lets the server start without a usable default.
    // ContainerService::create turns to this value only when a request names no init image, so
    // requests that name one do not depend on it. It is read once at startup, and a changed
    // configuration takes effect at the next start.
    return {};
  }
}

// The requester's progress channel, when it sent one, goes before the reply.
void downloadWithProgress(const std::string& url, const std::filesystem::path& to,
                          const XPCMessage& request) {
  // Without a progress channel in the request, the download gets an empty handler. The service
  // stays in a local so that it lives through the download call.
  const auto progress = ContainerAPIClient::ProgressUpdateService::create(request);
  ContainerAPIClient::FileDownloader::downloadFile(
      url, to, progress ? progress->progressHandler() : TerminalProgress::ProgressHandler{});
}

// CONTAINER_NO_HOST_KERNEL=1 leaves a host without an installed kernel with
// no default at all, as on a host whose sandboxes boot kernels of their own;
// tests use it to reach the paths that install one.
bool answerHostKernel() {
  // Only the exact value "1" turns the host kernel off; "0", "true" or an empty value leave it on.
  const char* value = std::getenv("CONTAINER_NO_HOST_KERNEL");
  return value == nullptr || std::string_view(value) != "1";
}

}  // namespace

// The handlers made here capture this function's locals by reference, so those locals must stay in
// scope until listen() returns.
int serve(bool debug) {
  const auto& appRoot = ContainerPlugin::ApplicationRoot::path();
  const auto& installRoot = ContainerPlugin::InstallRoot::path();
  const auto& logRoot = ContainerPlugin::LogRoot::path();
  std::optional<std::filesystem::path> logFile;
  if (logRoot) logFile = *logRoot / "container-apiserver.log";
  auto log = ContainerLog::ServiceLogger::bootstrap("com.veduv.container", "APIServer", {}, debug, logFile);
  log.info("starting container-apiserver",
           ContainerLog::Metadata{{"version", ContainerVersion::ReleaseVersion::version()},
                                  {"appRoot", appRoot.string()},
                                  {"installRoot", installRoot.string()}});

  // Declared before the services that refer to it: locals are destroyed in reverse order, so the
  // stores outlast them.
  ResourceStores stores(appRoot, log);
  KernelService kernels(appRoot, log, downloadWithProgress, answerHostKernel());
  // Asks the store at each call, so the network and volume services see the containers of that
  // moment and not those present at startup.
  auto containers = [&stores] { return stores.containers.list(); };
  NetworkService networks(appRoot, networkSettings(log), containers, log);
  VolumeService volumes(stores.volumes, containers, log);

  // The kernel routes are the base of the table. The assignments below replace an entry of the
  // same name, whereas merge() keeps the entry already there, so on a clash between merged tables
  // the earlier one wins.
  std::map<std::string, XPCServer::RouteHandler> routes = kernels.routes();
  routes[std::string(XPCRoute::ping)] = XPCServer::route(
      [&](const XPCMessage& request) { return healthReply(request, appRoot, installRoot, logRoot); });
  routes[std::string(XPCRoute::systemDiskUsage)] = XPCServer::route([&](const XPCMessage& request) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::diskUsageStats,
                                diskUsage(appRoot, stores.containers.list(), stores.volumes.list()));
    return reply;
  });
  routes[std::string(XPCRoute::containerList)] = XPCServer::route([&](const XPCMessage& request) {
    // A request without filters lists every container; filters that are sent replace this default
    // entirely.
    auto filters = ContainerResource::ContainerListFilters::all;
    if (const auto data = request.dataNoCopy(XPCKeys::listFilters))
      filters = ContainerAPIClient::decodeJSON<ContainerResource::ContainerListFilters>(*data);
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::containers,
                                matchingContainers(stores.containers.list(), filters));
    return reply;
  });
  routes.merge(networks.routes());
  routes.merge(volumes.routes());

  const auto loader = makePluginLoader(appRoot, installRoot, logRoot, log);
  // A failure here is not fatal: the plugin and container services below are still built on the
  // same loader, and their routes are still offered.
  try {
    startPlugins(*loader, debug, log);
  } catch (const std::exception& error) {
    log.error("failed to start the platform's plugins",
              ContainerLog::Metadata{{"error", std::string(error.what())}});
  }
  const PluginService plugins(loader, debug);
  routes.merge(plugins.routes());
  // Shared with the threads that watch its containers' processes, which
  // live as long as the process does.
  const auto containerService = std::make_shared<ContainerService>(
      stores, networks, RuntimeServices(loader, debug), MachineServiceSender(loader), defaultInitImage(log),
      std::make_shared<PlatformNetworking>(GatewayDNS::Settings{}, log), log);
  // Runs after the plugins are started and before listen(), so no request is handled while the
  // containers of an earlier run are still being taken up.
  containerService->recover();
  routes.merge(containerService->routes());
  // Must come after every real handler is in. Added earlier, a stub would hold its route's place,
  // and a later merge() would keep the stub and leave the real handler out.
  routes.merge(unsupportedRoutes(routes));

  // The table is moved into the server, so a new route has to be added above this point.
  XPCServer server(std::string(ContainerAPIClient::apiServerServiceName), std::move(routes),
                   spdlog::default_logger());
  log.info("container-apiserver serving",
           ContainerLog::Metadata{{"service", std::string(ContainerAPIClient::apiServerServiceName)}});
  // Blocks for the life of the service; the return below is reached only once the listener has
  // ended.
  server.listen();
  return 0;
}

}  // namespace apiserver
