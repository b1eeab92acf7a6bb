/*
 * Runs the images service as a separate process for the life of one object. The constructor lays
 * out an install root in a temporary directory, points the service manager at a launcher, lets the
 * plugin loader find and register the plugin, and then polls through the ordinary client until the
 * service answers. The destructor deregisters the job and clears the launcher path. That path is
 * shared by the whole process, so destroying one instance clears it for any other.
 */
#include "LiveImagesService.h"

#include <chrono>
#include <thread>

#include "ContainerLog/Logger.h"
#include "ContainerPlugin/ServiceManager.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"

namespace imagesservicetest {

namespace fs = std::filesystem;

namespace {

// Names the plugin's directory and its binary and is the key it is looked up by, so the three have
// to agree.
constexpr const char* pluginName = "container-core-images";

// The plugin as the platform installs it: <dir>/<name>/config.toml and bin/<name>.
void installPlugin(const fs::path& installRoot) {
  const fs::path plugin = installRoot / "libexec" / "container-plugins" / pluginName;
  fs::create_directories(plugin / "bin");
  fs::create_symlink(IMAGES_SERVICE_PATH, plugin / "bin" / pluginName);
  fs::copy_file(IMAGES_SERVICE_CONFIG, plugin / "config.toml");
}

// Any exception counts as "not yet", so a service that can never start shows up only when the wait
// runs out.
bool answers() {
  try {
    ContainerAPIClient::ClientImage::list();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

LiveImagesService::LiveImagesService(const std::map<std::string, std::string>& environment,
                                     const std::optional<std::string>& initImage)
    : runtimeVariable_("XDG_RUNTIME_DIR", runtime_.path().string()),
      appRoot_(roots_ / "app"),
      logRoot_(roots_ / "log") {
  const fs::path installRoot = roots_ / "install";
  installPlugin(installRoot);
  if (initImage) {
    fs::create_directories(installRoot / "etc" / "container");
    // An init image of "example.test/init:1" gives a [vminit] table with image =
    // "example.test/init:1". The file must be in place before the service starts.
    testsupport::writeFile(installRoot / "etc" / "container" / "config.toml",
                           "[vminit]\nimage = \"" + *initImage + "\"\n");
  }
  fs::create_directories(logRoot_);
  ContainerPlugin::ServiceManager::setLauncherPath(fs::path(LAUNCHCTL_PATH));
  ContainerLog::Logger quiet("images-service-test");
  loader_ = std::make_unique<ContainerPlugin::PluginLoader>(
      appRoot_, installRoot, logRoot_,
      std::vector<fs::path>{ContainerPlugin::PluginLoader::userPluginsDir(installRoot)},
      std::vector<std::shared_ptr<const ContainerPlugin::PluginFactory>>{
          std::make_shared<ContainerPlugin::DefaultPluginFactory>(quiet)});
  plugin_ = loader_->findPlugin(pluginName, nullptr);
  if (!plugin_) throw std::runtime_error("the images plugin is not found in its install root");

  // The job takes the CONTAINER_... variables of this process at registration.
  std::vector<std::unique_ptr<testsupport::ScopedEnvironmentVariable>> variables;
  // The variables stay set until the constructor returns, which covers the registration, and are
  // then restored for the test process.
  for (const auto& [name, value] : environment)
    variables.push_back(std::make_unique<testsupport::ScopedEnvironmentVariable>(name, value));
  loader_->registerWithLaunchd(*plugin_);

  // A steady clock keeps the limit right if the system time is changed. The service's log goes
  // into the error, because the temporary directory does not outlast the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!answers()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the images service did not answer within 30 seconds; its log:\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LiveImagesService::~LiveImagesService() {
  // An exception must not leave a destructor, as that would end the whole test program. It is
  // recorded as a test failure instead.
  try {
    loader_->deregisterWithLaunchd(*plugin_);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the images service could not be stopped: " << error.what();
  }
  ContainerPlugin::ServiceManager::setLauncherPath(std::nullopt);
}

std::string LiveImagesService::log() const {
  // With an error code, a failed check gives "(no log)" instead of an exception that would hide
  // the timeout being reported.
  std::error_code error;
  if (!fs::exists(logRoot_ / "container-core-images.log", error)) return "(no log)";
  return testsupport::readFile(logRoot_ / "container-core-images.log");
}

}  // namespace imagesservicetest
