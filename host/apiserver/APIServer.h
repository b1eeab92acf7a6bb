// The platform's API server, as launchd runs it: it answers the health
// check, the kernel, network, volume, disk usage, container and plugin
// routes, starts the platform's service plugins, takes up the containers a
// previous run left running, and answers any other route of its protocol
// with an "unsupported" error. Its roots come from the environment ($CONTAINER_APP_ROOT,
// $CONTAINER_INSTALL_ROOT, $CONTAINER_LOG_ROOT). It logs to
// <log root>/container-apiserver.log when there is a log root, else to the
// system log under the subsystem "com.veduv.container".
#pragma once

#include <map>
#include <string>

#include "ContainerXPC/XPCServer.h"

namespace apiserver {

// The routes of the protocol that this server does not answer yet, each
// with a handler that fails with VantrelError unsupported.
std::map<std::string, ContainerXPC::XPCServer::RouteHandler> unsupportedRoutes(
    const std::map<std::string, ContainerXPC::XPCServer::RouteHandler>& answered);

// Serves until the service's listener ends; returns the exit status.
int serve(bool debug);

}  // namespace apiserver
