// The images service of the container platform, started by launchd as the
// images plugin:
//   container-core-images start [--resources <directory>] [--debug]
// It serves the image, snapshot and content routes under the service name
// "com.veduv.container.core.container-core-images" over one store under the
// platform's application root ($CONTAINER_APP_ROOT): the reference index
// "state.json", the blobs in "content" and the unpacked snapshots in
// "snapshots". Its log goes to <log root>/container-core-images.log when the
// platform has a log root, else to the system log.
//
// At start it removes what killed runs left of their work (ingest sessions,
// unpacks, archive scratch space) that no live operation owns. SIGTERM and
// SIGINT end it: the work under way is cancelled and cleaned up, and the
// service exits once every request has ended.
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "ContainerLog/ServiceLogger.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerXPC/XPCServer.h"
#include "Services/ContainerImagesService/Client/ImagesServiceRoutesAndKeys.h"
#include "Services/ContainerImagesService/Client/WorkAreas.h"
#include "Services/ContainerImagesService/Server/ContentServiceHarness.h"
#include "Services/ContainerImagesService/Server/ImagesServiceHarness.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelOS/OwnedDirectory.h"
#include "VantrelOS/SignalWatcher.h"

using namespace ContainerImagesService;

namespace {

constexpr const char* usage = "usage: container-core-images start [--resources <directory>] [--debug]\n";

struct Arguments {
  bool debug = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "start") return std::nullopt;
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--debug")
      arguments.debug = true;
    else if (argument == "--resources" && i + 1 < argc)
      ++i;  // the plugin has no resources of its own
    else
      return std::nullopt;
  }
  return arguments;
}

int serve(const Arguments& arguments) {
  const auto systemConfig = ContainerPersistence::ConfigurationLoader::load();
  const auto& root = ContainerPlugin::ApplicationRoot::path();
  std::optional<std::filesystem::path> logFile;
  if (const auto& logRoot = ContainerPlugin::LogRoot::path())
    logFile = *logRoot / "container-core-images.log";
  auto log = ContainerLog::ServiceLogger::bootstrap("com.veduv.container.container-core-images",
                                                    "ImagesService", {}, arguments.debug, logFile);

  for (const auto& area : ContainerImagesServiceClient::workAreas(root)) {
    if (const auto removed = VantrelOS::OwnedDirectory::removeAbandoned(area))
      log.info("removed unfinished work of an earlier run",
               ContainerLog::Metadata{{"directory", area.string()}, {"entries", std::to_string(removed)}});
  }
  const auto content = std::make_shared<ContentStoreService>(root, log);
  const auto imageStore = std::make_shared<Vantrel::ImageStore>(root, content->contentStore());
  const auto snapshots = std::make_shared<SnapshotStore>(
      root, SnapshotStore::defaultUnpackStrategy(systemConfig.vminit().image()), log);
  const auto images = std::make_shared<ImagesService>(content->contentStore(), imageStore, snapshots, log);

  ImagesServiceHarness imagesHarness(images);
  ContentServiceHarness contentHarness(content);
  auto routes = imagesHarness.routes();
  routes.merge(contentHarness.routes());

  log.info("images service started", ContainerLog::Metadata{{"root", root.string()}});
  ContainerXPC::XPCServer server(std::string(ContainerImagesServiceClient::imagesServiceName),
                                 std::move(routes), spdlog::default_logger());
  // Ending the listener ends every connection, which stops their requests.
  const auto stopServing = [&server](int) { server.cancel(); };
  const std::uint64_t watches[] = {VantrelOS::SignalWatcher::watch(SIGTERM, stopServing),
                                   VantrelOS::SignalWatcher::watch(SIGINT, stopServing)};
  server.listen();
  for (const auto watch : watches) VantrelOS::SignalWatcher::unwatch(watch);
  log.info("images service stopped");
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
    std::fprintf(stderr, "container-core-images: %s\n", error.what());
    return 1;
  }
}
