// One image build, from the client's request to the results in the exports
// directory: the context and the base images come through the client, the
// Dockerfile runs in buildah, its output goes back to the client as it comes.
#pragma once

#include <grpcpp/grpcpp.h>

#include <filesystem>

#include "builder-shim/BuildCall.h"
#include "builder-shim/Buildah.h"

namespace buildershim {

struct BuilderPaths {
  std::filesystem::path exports = "/var/lib/container-builder-shim/exports";
  std::filesystem::path work = "/var/lib/container-builder-shim/builds";
  std::filesystem::path secrets = "/run/container-builder-shim";
};

// "linux/<architecture>" of the machine the builder runs on.
std::string hostPlatform();

grpc::Status runImageBuild(ClientExchange& client, const Metadata& metadata, const BuildahSetup& buildah,
                           const BuilderPaths& paths);

}  // namespace buildershim
