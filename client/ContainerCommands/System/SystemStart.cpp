// `system start`: registers the API server with launchd through a property
// list of its own, waits until it answers, checks the machine service, and
// makes sure the init image and a default kernel are there.
#include <filesystem>
#include <map>
#include <string>

#include "ContainerCommands/System/SystemCommands.h"
#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/PathUtils.h"
#include "ContainerPersistence/ResolvingSymlinks.h"
#include "ContainerPlugin/LaunchPlist.h"
#include "ContainerPlugin/PluginLoader.h"
#include "ContainerPlugin/Roots.h"
#include "ContainerPlugin/ServiceManager.h"
#include "ContainerVersion/CommandLine.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "VantrelOS/AtomicFile.h"

namespace ContainerCommands {

namespace {

using ContainerPlugin::LaunchPlist;

VantrelError noResponse(const std::string& from) {
  return VantrelError(VantrelError::Code::internalError, "failed to get a response from " + from + ": " +
                                                             describeError(std::current_exception()));
}

}  // namespace

void Application::SystemStart::run() {
  namespace Loader = ContainerPersistence::ConfigurationLoader;
  using ContainerPersistence::PathUtils::BaseConfigPath;
  auto log = this->log();

  Loader::copyConfigurationToReadOnly(std::nullopt, appRoot);
  const auto systemConfig =
      Loader::load({Loader::configurationFile(appRoot, BaseConfigPath::appRoot),
                    Loader::configurationFile(installRoot, BaseConfigPath::installRoot)});

  const auto apiServer = ContainerPersistence::resolvingSymlinks(
      ContainerVersion::CommandLine::executablePath().parent_path() / "container-apiserver");
  std::vector<std::string> arguments{apiServer.string(), "start"};
  if (logOptions.debug) arguments.push_back("--debug");

  const auto plistDirectory = appRoot / "apiserver";
  std::filesystem::create_directories(plistDirectory);

  // The proxies and the trust roots the user set reach the server, which
  // hands them on to its plugins (the images service pulls through them).
  auto passedOn = ContainerPlugin::PluginLoader::proxyKeys();
  passedOn.insert(ContainerPlugin::PluginLoader::trustRootKeys().begin(),
                  ContainerPlugin::PluginLoader::trustRootKeys().end());
  auto environment =
      ContainerPlugin::PluginLoader::filterEnvironment(ContainerPersistence::processEnvironment(), passedOn);
  environment[ContainerPlugin::ApplicationRoot::environmentName] = appRoot.string();
  environment[ContainerPlugin::InstallRoot::environmentName] = installRoot.string();
  if (logRoot) environment[ContainerPlugin::LogRoot::environmentName] = logRoot->string();

  const std::string label(ContainerAPIClient::apiServerServiceName);
  LaunchPlist::Options options;
  options.environment = std::move(environment);
  options.limitLoadToSessionType =
      std::vector{LaunchPlist::Domain::Aqua, LaunchPlist::Domain::Background, LaunchPlist::Domain::System};
  options.runAtLoad = true;
  options.machServices = std::vector<std::string>{label};
  const auto plistPath = plistDirectory / "apiserver.plist";
  // The environment may hold proxy credentials: readable by the user only.
  VantrelOS::replaceFileAtomically(plistPath, LaunchPlist(label, std::move(arguments), options).encode(),
                                   {.mode = 0600, .exactMode = true});

  log.info("Launching container-apiserver...");
  ContainerPlugin::ServiceManager::registerService(plistPath);

  log.info("Testing access to container-apiserver...");
  try {
    ContainerAPIClient::ClientHealthCheck::ping(timeout);
  } catch (...) {
    throw noResponse("apiserver");
  }

  log.info("Verifying machine API server is running...");
  try {
    MachineAPIClient::MachineClient().list();
  } catch (...) {
    throw noResponse("machine API server");
  }

  if (!initImageExists(systemConfig)) installInitialFilesystem(systemConfig.vminit().image(), systemConfig);
  // Whatever keeps the server from naming a kernel, the way out is the install.
  bool haveKernel = true;
  try {
    ContainerAPIClient::ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current());
  } catch (...) {
    haveKernel = false;
  }
  if (!haveKernel) {
    const auto& kernel = systemConfig.kernel();
    installDefaultKernel(kernel.url(), kernel.binaryPath(), kernel.digest());
  }
}

}  // namespace ContainerCommands
