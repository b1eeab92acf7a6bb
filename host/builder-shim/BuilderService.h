// The Builder service the client calls: Info answers once the builder is
// ready, PerformBuild runs one build per call; CreateBuild is not offered.
#pragma once

#include "builder-shim/BuildCall.h"
#include "builder-shim/Buildah.h"
#include "builder-shim/ImageBuild.h"

namespace buildershim {

class BuilderService final : public proto::Builder::CallbackService {
 public:
  BuilderService(BuildahSetup buildah, BuilderPaths paths);

  grpc::ServerUnaryReactor* Info(grpc::CallbackServerContext* context, const proto::InfoRequest* request,
                                 proto::InfoResponse* response) override;
  grpc::ServerBidiReactor<proto::ClientStream, proto::ServerStream>* PerformBuild(
      grpc::CallbackServerContext* context) override;

 private:
  BuildahSetup buildah_;
  BuilderPaths paths_;
};

}  // namespace buildershim
