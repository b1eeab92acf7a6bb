/*
 * Pings the API server and turns the reply into a SystemHealth. The values are read one after
 * another through helpers that throw on the first one missing, so the error names that key and no
 * half-filled result gets out.
 */
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"

#include <string>
#include <string_view>

#include "JSONCoding/FileURL.h"
#include "Services/ContainerAPIService/Client/ServiceRequest.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace ContainerAPIClient {

using ContainerXPC::XPCMessage;

namespace {

// Being noreturn, it lets the callers use their optional right after the check.
[[noreturn]] void failToDecode(std::string_view key) {
  throw VantrelError(VantrelError::Code::internalError,
                     "failed to decode " + std::string(key) + " in health check");
}

std::string required(const XPCMessage& reply, std::string_view key) {
  auto text = reply.string(key);
  if (!text) failToDecode(key);
  return std::move(*text);
}

std::filesystem::path requiredRoot(const XPCMessage& reply, std::string_view key) {
  // A missing value fails inside required(), a value that is no file URL on the next line; both
  // give the same message.
  auto path = JSONCoding::pathFromFileURL(required(reply, key));
  if (!path) failToDecode(key);
  return std::move(*path);
}

}  // namespace

SystemHealth ClientHealthCheck::ping(std::optional<std::chrono::nanoseconds> timeout) {
  const XPCMessage reply = sendToAPIServer(XPCMessage(XPCRoute::ping), timeout);
  SystemHealth health;
  health.appRoot = requiredRoot(reply, XPCKeys::appRoot);
  health.installRoot = requiredRoot(reply, XPCKeys::installRoot);
  // The one optional value: its absence is no error, and it is taken as plain text, not as a file
  // URL.
  if (auto logRoot = reply.string(XPCKeys::logRoot)) health.logRoot = *logRoot;
  health.apiServerVersion = required(reply, XPCKeys::apiServerVersion);
  health.apiServerCommit = required(reply, XPCKeys::apiServerCommit);
  health.apiServerBuild = required(reply, XPCKeys::apiServerBuild);
  health.apiServerAppName = required(reply, XPCKeys::apiServerAppName);
  return health;
}

}  // namespace ContainerAPIClient
