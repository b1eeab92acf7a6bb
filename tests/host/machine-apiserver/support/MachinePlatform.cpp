/*
 * Sets up an installation in temporary directories, registers the machine plugin from it with
 * launchd and waits until the service answers a client. The images service is started first and
 * lives as long as the platform. A restart deregisters and registers the same plugin over the same
 * directories, so the stored state carries over to the new process.
 */
#include "MachinePlatform.h"

#include <chrono>
#include <thread>

#include "ContainerLog/Logger.h"
#include "ContainerPlugin/ServiceManager.h"
#include "Services/MachineAPIService/Client/MachineClient.h"

namespace machinetest {

namespace fs = std::filesystem;

namespace {

// Names the plugin's directory, its executable and its state directory, which therefore have to
// agree.
constexpr const char* pluginName = "machine-apiserver";

void installPlugin(const fs::path& installRoot) {
  const fs::path plugin = installRoot / "libexec" / "container-plugins" / pluginName;
  fs::create_directories(plugin / "bin");
  // The executable is linked, while its configuration and resources are copied next to it.
  fs::create_symlink(MACHINE_SERVICE_PATH, plugin / "bin" / pluginName);
  fs::copy_file(MACHINE_SERVICE_SOURCE "/config.toml", plugin / "config.toml");
  fs::copy(MACHINE_SERVICE_SOURCE "/resources", plugin / "resources");
}

// Any exception counts as no answer, so the reason for it is lost here.
bool answers() {
  try {
    MachineAPIClient::MachineClient().list();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

MachinePlatform::MachinePlatform(const std::map<std::string, std::string>& imagesEnvironment)
    : images_(std::make_unique<imagesservicetest::LiveImagesService>(imagesEnvironment)),
      appRoot_(roots_ / "app"),
      logRoot_(roots_ / "log") {
  const fs::path installRoot = roots_ / "install";
  installPlugin(installRoot);
  fs::create_directories(logRoot_);
  ContainerLog::Logger quiet("machine-service-test");
  // The plugin directory searched has to be the one installPlugin() filled, or findPlugin()
  // returns nothing.
  loader_ = std::make_unique<ContainerPlugin::PluginLoader>(
      appRoot_, installRoot, logRoot_,
      std::vector<fs::path>{ContainerPlugin::PluginLoader::userPluginsDir(installRoot)},
      std::vector<std::shared_ptr<const ContainerPlugin::PluginFactory>>{
          std::make_shared<ContainerPlugin::DefaultPluginFactory>(quiet)});
  plugin_ = loader_->findPlugin(pluginName, nullptr);
  if (!plugin_) throw std::runtime_error("the machine plugin is not found in its install root");
  loader_->registerWithLaunchd(*plugin_);
  waitUntilAnswering();
}

MachinePlatform::~MachinePlatform() {
  try {
    // An exception leaving a destructor would end the whole test program, so a failed stop is
    // recorded as a test failure instead.
    loader_->deregisterWithLaunchd(*plugin_);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the machine service could not be stopped: " << error.what();
  }
}

void MachinePlatform::waitUntilAnswering() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The service is asked before the clock is checked, so there is at least one attempt.
  while (!answers()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the machine service did not answer within 30 seconds; its log:\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MachinePlatform::restartMachineService() {
  loader_->deregisterWithLaunchd(*plugin_);
  loader_->registerWithLaunchd(*plugin_);
  waitUntilAnswering();
}

fs::path MachinePlatform::stateRoot() const {
  return appRoot_ / "plugin-state" / pluginName;
}

std::string MachinePlatform::log() const {
  std::error_code error;
  // The error_code form does not throw, which matters while the message for a timeout is being put
  // together.
  if (!fs::exists(logRoot_ / "machine-apiserver.log", error)) return "(no log)";
  return testsupport::readFile(logRoot_ / "machine-apiserver.log");
}

}  // namespace machinetest
