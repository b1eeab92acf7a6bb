/*
 * Drives the lifecycle of an install's platform by running its own `container` binary and by
 * calling the service clients in process. A start picks the launcher, clears registrations left by
 * an API server that does not answer, runs the command, then fills in the init image and the
 * default kernel. Two process-wide settings carry state between calls: the launcher path in
 * ServiceManager and CONTAINER_INSTALL_ROOT, which start() sets so that a later stop() reaches the
 * same install. A failing command or kernel step ends the start with an exception, while a
 * std::exception from the image pull is merely logged.
 */
#include "Tarnwick/Backend/SystemController.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ContainerPersistence/PathUtils.h"
#include "ContainerPlugin/ServiceManager.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Services/ContainerAPIService/Client/RequestScheme.h"
#include "Tarnwick/Backend/ApplicationPaths.h"
#include "Tarnwick/Backend/Backend.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelExtras/UUIDText.h"
#include "VantrelOS/Command.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ContainerPlugin::ServiceManager;

namespace {

constexpr const char* servicePrefix = "com.veduv.container.";
// Twenty pauses of 250 ms bound the wait for deregistered services at about 5 seconds, plus the
// time the listings take.
constexpr int evictionChecks = 20;
constexpr auto evictionPause = 250ms;
// How long `system start` waits for the API server to answer.
constexpr const char* healthTimeoutSeconds = "20";

// The error_code overload turns a path that cannot be examined into false instead of an exception.
bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

bool apiServerAnswers(std::chrono::seconds timeout) {
  try {
    ContainerAPIClient::ClientHealthCheck::ping(timeout);
    return true;
  } catch (...) {
    return false;
  }
}

// A failed enumeration yields an empty list, or what was collected until then, so callers cannot
// tell it from a platform without services.
std::vector<std::string> platformLabels() {
  std::vector<std::string> labels;
  try {
    for (auto& label : ServiceManager::enumerate())
      if (label.starts_with(servicePrefix)) labels.push_back(std::move(label));
  } catch (...) {
  }
  return labels;
}

// The install's own launchd stand-in registers and lists its services.
void useLaunchctlOf(const std::string& installRoot) {
  const fs::path launchctl = fs::path(installRoot) / "bin" / "launchctl";
  // Without an executable launchctl in the install, the launcher path set earlier stays in force.
  if (isExecutableFile(launchctl)) ServiceManager::setLauncherPath(launchctl);
}

// The platform's data root as the environment names it now.
fs::path applicationRoot() {
  using namespace ContainerPersistence;
  return PathUtils::basePath(PathUtils::BaseConfigPath::appRoot, processEnvironment());
}

// The application's environment with the install root the child must use.
std::vector<std::string> environmentFor(const std::string& installRoot) {
  std::vector<std::string> environment;
  // An inherited entry is dropped before the new one is appended, so the child does not get two
  // competing values. The "=" in the prefix spares variables whose names merely begin the same
  // way.
  for (auto& entry : VantrelOS::Command::currentEnvironment())
    if (!entry.starts_with("CONTAINER_INSTALL_ROOT=")) environment.push_back(std::move(entry));
  environment.push_back("CONTAINER_INSTALL_ROOT=" + installRoot);
  return environment;
}

// The install the process drives: the one its install root names, else the
// one discovery chooses.
std::string drivenInstallRoot() {
  // An unset or empty variable, or a root without an executable bin/container, falls through to
  // discovery.
  if (const char* root = std::getenv("CONTAINER_INSTALL_ROOT");
      root && *root && isExecutableFile(fs::path(root) / "bin" / "container"))
    return root;
  const auto resolution = ContainerBinary::choose(ContainerBinary::installs());
  if (const auto* resolved = std::get_if<ContainerBinary::Resolved>(&resolution))
    return resolved->binary.installRoot;
  throw CLIError("system stop", ContainerBinary::unavailableMessage(resolution));
}

}  // namespace

void SystemController::evictUnreachableServices() {
  // A platform that answers within 8 seconds keeps its registrations; any exception from the ping
  // counts as no answer.
  if (apiServerAnswers(8s)) return;
  std::string domain;
  try {
    domain = ServiceManager::getDomainString();
  } catch (...) {
    return;
  }
  const auto stale = platformLabels();
  if (stale.empty()) return;
  // Labels are deregistered one by one with status and exceptions ignored, so a service that
  // refuses does not keep the others registered.
  for (const auto& label : stale) {
    std::int32_t status = 0;
    try {
      ServiceManager::deregister(domain + "/" + label, status);
    } catch (...) {
    }
  }
  for (int check = 0; check < evictionChecks; ++check) {
    if (platformLabels().empty()) return;
    std::this_thread::sleep_for(evictionPause);
  }
}

void SystemController::start(const ResolvedBinary& resolved) {
  // The launcher has to be chosen first, since the eviction below lists and deregisters through
  // ServiceManager.
  useLaunchctlOf(resolved.installRoot);
  evictUnreachableServices();
  const auto container = fs::path(resolved.installRoot) / "bin" / "container";
  // The command writes the services' registration (readable by the user
  // only: it holds the proxy variables) in one rename, registers it and
  // waits for the API server. The kernel is the application's business.
  PlatformInstaller::runTool(
      container.string(),
      {"system", "start", "--app-root", applicationRoot().string(), "--install-root", resolved.installRoot,
       "--timeout", healthTimeoutSeconds, "--disable-kernel-install"},
      environmentFor(resolved.installRoot));
  ::setenv("CONTAINER_INSTALL_ROOT", resolved.installRoot.c_str(), 1);
  // The services are already started here, so an exception from this point on leaves them running
  // and the variable set.
  const auto config = Backend::systemConfig();
  ensureInitImage(config);
  ensureKernel(config);
}

void SystemController::stop() {
  const auto root = drivenInstallRoot();
  useLaunchctlOf(root);
  PlatformInstaller::runTool((fs::path(root) / "bin" / "container").string(), {"system", "stop"},
                             environmentFor(root));
}

void SystemController::ensureInitImage(const ContainerPersistence::ContainerSystemConfig& config) {
  const auto& reference = config.vminit().image();
  // Any exception from the lookup is taken as a missing image and leads to the pull.
  try {
    ContainerAPIClient::ClientImage::get(reference, config);
    return;
  } catch (...) {
  }
  try {
    ContainerAPIClient::ClientImage::pull(reference, std::nullopt, ContainerAPIClient::RequestScheme::https,
                                          config, {}, 3);
  } catch (const std::exception& error) {
    Backend::log().warning("failed to pull the init image",
                           ContainerLog::Metadata{{"reference", reference}, {"error", error.what()}});
  }
}

void SystemController::ensureKernel(const ContainerPersistence::ContainerSystemConfig& config) {
  const auto platform = Vantrel::SystemPlatform::current();
  try {
    ContainerAPIClient::ClientKernel::getDefaultKernel(platform);
    return;
  } catch (...) {
  }
  const auto archive = ApplicationPaths::temporaryDirectory() /
                       ("narvo-kernel-" + VantrelExtras::randomUUIDText() + ".tar.zst");
  // Declared before the download so that the archive is removed on return and on an exception, a
  // partial download included. The error_code form keeps the destructor from throwing.
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removal{archive};
  try {
    PlatformInstaller::downloadWithProgress(config.kernel().url().absoluteString(), archive, {});
  } catch (const CLIError& error) {
    throw CLIError("kernel install", error.message);
  }
  // An empty digest is passed on as nullopt, so that "none configured" is not mistaken for a
  // digest to compare with.
  const auto& digest = config.kernel().digest();
  ContainerAPIClient::ClientKernel::installKernelFromTar(
      archive.string(), config.kernel().binaryPath(), platform, {},
      digest.empty() ? std::nullopt : std::optional<std::string>(digest), true);
}
