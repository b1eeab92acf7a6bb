// The runtime services of containers: one launchd job of the container's
// runtime plugin per container, started on the container's directory, and
// the connection to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ContainerPlugin/PluginLoader.h"
#include "Services/Runtime/Client/RuntimeClient.h"

namespace apiserver {

class RuntimeServices {
 public:
  RuntimeServices(std::shared_ptr<const ContainerPlugin::PluginLoader> loader, bool debug)
      : loader_(std::move(loader)), debug_(debug) {}

  // VantrelError notFound when no installed plugin has the name.
  ContainerPlugin::Plugin plugin(const std::string& runtime) const;
  // Starts the service of container `id` on `directory`, which holds its
  // runtime configuration; a service already registered is kept.
  void register_(const std::string& runtime, const std::string& id,
                 const std::filesystem::path& directory) const;
  // Ends the service (which stops a sandbox that still runs); one that is
  // not registered is no error.
  void deregister(const std::string& runtime, const std::string& id) const;
  // Connects, trying again for up to `timeout` until the service answers.
  RuntimeClient::RuntimeClient connect(const std::string& runtime, const std::string& id,
                                       std::chrono::seconds timeout = std::chrono::seconds(30)) const;

 private:
  std::shared_ptr<const ContainerPlugin::PluginLoader> loader_;
  bool debug_;
};

}  // namespace apiserver
