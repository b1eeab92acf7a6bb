// The images service as the platform runs it: its executable installed as
// the images plugin of a private install root, registered by PluginLoader
// (which writes its property list) and started by the launchd stand-in, on
// a private runtime directory and application root. The constructor returns
// once the service answers; the destructor boots it out.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ContainerPlugin/Plugin.h"
#include "ContainerPlugin/PluginLoader.h"
#include "RegistryFixture.h"
#include "TestSupport.h"

namespace imagesservicetest {

class LiveImagesService {
 public:
  // `environment` holds further variables for the service (CONTAINER_...
  // and the trusted roots); `initImage` is the platform's init image, whose
  // snapshots are small (512 MiB instead of 512 GiB).
  explicit LiveImagesService(const std::map<std::string, std::string>& environment = {},
                             const std::optional<std::string>& initImage = std::nullopt);
  ~LiveImagesService();
  LiveImagesService(const LiveImagesService&) = delete;
  LiveImagesService& operator=(const LiveImagesService&) = delete;

  // The service's store: state.json, content/ and snapshots/.
  const std::filesystem::path& appRoot() const { return appRoot_; }
  // What the service logged so far.
  std::string log() const;

 private:
  testsupport::TemporaryDirectory runtime_;
  testsupport::ScopedEnvironmentVariable runtimeVariable_;
  testsupport::TemporaryDirectory roots_;
  std::filesystem::path appRoot_;
  std::filesystem::path logRoot_;
  std::unique_ptr<ContainerPlugin::PluginLoader> loader_;
  std::optional<ContainerPlugin::Plugin> plugin_;
};

}  // namespace imagesservicetest
