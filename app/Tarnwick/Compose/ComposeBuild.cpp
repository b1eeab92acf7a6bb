/*
 * Translates a compose build section into a build request, runs it through the build service and
 * drops the returned reference.
 */
#include "Tarnwick/Compose/ComposeBuild.h"

#include "Services/ContainerAPIService/Client/Flags/Arch.h"

namespace Compose {

// Labels and target stay empty and noCache and pull stay false.
BuildService::Request buildRequest(const BuildSpec& build) {
  BuildService::Request request;
  request.contextDir = build.context;
  request.dockerfilePath = build.dockerfile;
  request.tag = build.tag;
  request.buildArgs = build.args;
  request.arch = std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue());
  return request;
}

void buildServiceImage(const ServicePlan& service, const Diagnostic& diagnostic, std::stop_token stop) {
  // The service must have a build section, since it is dereferenced here.
  BuildService::build(
      buildRequest(*service.build),
      [&diagnostic](const std::string& line) {
        if (diagnostic) diagnostic(line);
      },
      std::move(stop));
}

}  // namespace Compose
