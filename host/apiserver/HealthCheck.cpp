/*
 * Builds the answer to a health check out of the request, the paths the caller passes in and the
 * build details of this server, keeping no state and reading no files.
 */
#include "apiserver/HealthCheck.h"

#include "ContainerVersion/ReleaseVersion.h"
#include "JSONCoding/FileURL.h"
#include "Services/ContainerAPIService/Client/XPCRoutesAndKeys.h"

namespace apiserver {

using ContainerAPIClient::XPCKeys;
using ContainerVersion::ReleaseVersion;

ContainerXPC::XPCMessage healthReply(const ContainerXPC::XPCMessage& request,
                                     const std::filesystem::path& appRoot,
                                     const std::filesystem::path& installRoot,
                                     const std::optional<std::filesystem::path>& logRoot) {
  auto reply = request.reply();
  reply.set(XPCKeys::appRoot, JSONCoding::fileURLString(appRoot));
  reply.set(XPCKeys::installRoot, JSONCoding::fileURLString(installRoot));
  // The key is left out when there is no log root, so its absence is an answer too.
  if (logRoot) reply.set(XPCKeys::logRoot, logRoot->string());
  reply.set(XPCKeys::apiServerVersion, ReleaseVersion::version());
  // A build without a commit still sends the key, with a placeholder word as its value.
  reply.set(XPCKeys::apiServerCommit, ReleaseVersion::gitCommit().value_or("unspecified"));
  reply.set(XPCKeys::apiServerBuild, ReleaseVersion::buildType());
  reply.set(XPCKeys::apiServerAppName, "container-apiserver");
  return reply;
}

}  // namespace apiserver
