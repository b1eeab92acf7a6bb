// The machine service as the platform runs it, with the images service it
// fetches root filesystems from: each installed as a plugin of a private
// install root and started by the launchd stand-in, on one private runtime
// directory with private application roots. The constructor returns once
// both answer; the destructor boots them out, the machine service first.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ContainerPlugin/Plugin.h"
#include "ContainerPlugin/PluginLoader.h"
#include "LiveImagesService.h"
#include "TestSupport.h"

namespace machinetest {

class MachinePlatform {
 public:
  // `imagesEnvironment`: further variables of the images service.
  explicit MachinePlatform(const std::map<std::string, std::string>& imagesEnvironment = {});
  ~MachinePlatform();
  MachinePlatform(const MachinePlatform&) = delete;
  MachinePlatform& operator=(const MachinePlatform&) = delete;

  // The machine service's state: machines/<id>/ (record and bundle) and default.
  std::filesystem::path stateRoot() const;
  std::string log() const;
  const imagesservicetest::LiveImagesService& images() const { return *images_; }
  // Stops the machine service (as a kill would) and starts it again.
  void restartMachineService();

 private:
  void waitUntilAnswering() const;

  std::unique_ptr<imagesservicetest::LiveImagesService> images_;
  testsupport::TemporaryDirectory roots_;
  std::filesystem::path appRoot_;
  std::filesystem::path logRoot_;
  std::unique_ptr<ContainerPlugin::PluginLoader> loader_;
  std::optional<ContainerPlugin::Plugin> plugin_;
};

}  // namespace machinetest
