// The platform's service plugins as the plugin routes manage them: a plugin
// is loaded by registering it with launchd, unloaded by booting it out, and
// restarted by both in turn. Runtime plugins run one instance per container
// and are managed by the container service only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ContainerPlugin/PluginLoader.h"
#include "ContainerXPC/XPCServer.h"

namespace apiserver {

class PluginService {
 public:
  PluginService(std::shared_ptr<const ContainerPlugin::PluginLoader> loader, bool debug)
      : loader_(std::move(loader)), debug_(debug) {}

  std::vector<ContainerPlugin::Plugin> list() const;
  // VantrelError notFound.
  ContainerPlugin::Plugin get(const std::string& name) const;
  // VantrelError notFound; invalidArgument for a plugin without services or
  // a runtime plugin.
  ContainerPlugin::Plugin load(const std::string& name) const;
  ContainerPlugin::Plugin restart(const std::string& name) const;
  void unload(const std::string& name) const;

  // "pluginLoad", "pluginGet", "pluginRestart", "pluginUnload", "pluginList".
  std::map<std::string, ContainerXPC::XPCServer::RouteHandler> routes() const;

 private:
  ContainerPlugin::Plugin service(const std::string& name) const;

  std::shared_ptr<const ContainerPlugin::PluginLoader> loader_;
  bool debug_;
};

}  // namespace apiserver
