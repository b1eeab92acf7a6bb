/*
 * Answers the plugin routes by looking plugins up in the shared loader and registering or
 * deregistering them with launchd. Requests that change a plugin go through service(), which turns
 * away plugins that may not be managed here, while list and get only read. Errors are thrown as
 * VantrelError from the lookup or the checks, before launchd is touched.
 */
#include "apiserver/PluginService.h"

#include "Services/ContainerAPIService/Client/MessageJSON.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"
#include "VantrelError/VantrelError.h"

namespace apiserver {

using ContainerAPIClient::XPCKeys;
using ContainerAPIClient::XPCRoute;
using ContainerPlugin::Plugin;
using ContainerXPC::XPCMessage;
using ContainerXPC::XPCServer;
using Code = VantrelError::Code;

std::vector<Plugin> PluginService::list() const {
  return loader_->findPlugins();
}

Plugin PluginService::get(const std::string& name) const {
  auto plugin = loader_->findPlugin(name, nullptr);
  if (!plugin) throw VantrelError(Code::notFound, "plugin " + name + " not found");
  // The move takes the plugin out of the local result, which would otherwise be copied.
  return std::move(*plugin);
}

// The common gate of load(), restart() and unload(). The order of checks decides the error: an
// unknown name gives notFound, then a missing or empty service list and a runtime plugin each give
// invalidArgument.
Plugin PluginService::service(const std::string& name) const {
  auto plugin = get(name);
  if (!plugin.config.servicesConfig || plugin.config.servicesConfig->services.empty())
    throw VantrelError(Code::invalidArgument, "plugin " + name + " has no services");
  if (plugin.hasType(ContainerPlugin::PluginConfig::DaemonPluginType::runtime))
    throw VantrelError(
        Code::invalidArgument,
        "plugin " + name + " runs one instance per container and is managed with its containers");
  return plugin;
}

Plugin PluginService::load(const std::string& name) const {
  auto plugin = service(name);
  loader_->registerWithLaunchd(plugin, std::nullopt, std::nullopt, std::nullopt, debug_);
  return plugin;
}

Plugin PluginService::restart(const std::string& name) const {
  auto plugin = service(name);
  // Deregistration comes first and must succeed: if it throws, the registration below is not
  // reached and the caller gets the error.
  loader_->deregisterWithLaunchd(plugin);
  loader_->registerWithLaunchd(plugin, std::nullopt, std::nullopt, std::nullopt, debug_);
  return plugin;
}

void PluginService::unload(const std::string& name) const {
  loader_->deregisterWithLaunchd(service(name));
}

// The handlers hold `this`, so the service must outlive them. The two helper lambdas are captured
// by copy because they are locals that end when this method returns.
std::map<std::string, XPCServer::RouteHandler> PluginService::routes() const {
  const auto name = [](const XPCMessage& request) {
    auto value = request.string(XPCKeys::pluginName);
    // Only an absent key is refused here; an empty name goes on to the lookup like any other.
    if (!value) throw VantrelError(Code::invalidArgument, "missing " + std::string(XPCKeys::pluginName));
    return std::move(*value);
  };
  const auto replyWith = [](const XPCMessage& request, const Plugin& plugin) {
    auto reply = request.reply();
    ContainerAPIClient::setJSON(reply, XPCKeys::plugin, plugin);
    return reply;
  };
  std::map<std::string, XPCServer::RouteHandler> routes;
  routes.emplace(XPCRoute::pluginList, XPCServer::route([this](const XPCMessage& request) {
                   auto reply = request.reply();
                   ContainerAPIClient::setJSON(reply, XPCKeys::plugins, list());
                   return reply;
                 }));
  routes.emplace(XPCRoute::pluginGet, XPCServer::route([this, name, replyWith](const XPCMessage& request) {
                   return replyWith(request, get(name(request)));
                 }));
  routes.emplace(XPCRoute::pluginLoad, XPCServer::route([this, name, replyWith](const XPCMessage& request) {
                   return replyWith(request, load(name(request)));
                 }));
  routes.emplace(XPCRoute::pluginRestart,
                 XPCServer::route([this, name, replyWith](const XPCMessage& request) {
                   return replyWith(request, restart(name(request)));
                 }));
  routes.emplace(XPCRoute::pluginUnload, XPCServer::route([this, name](const XPCMessage& request) {
                   // Nothing is put in the reply, unlike the other routes: its arrival alone tells
                   // that unloading did not throw.
                   unload(name(request));
                   return request.reply();
                 }));
  return routes;
}

}  // namespace apiserver
