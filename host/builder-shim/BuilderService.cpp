/*
 * Answers Info at once with an OK status and hands each PerformBuild call to a new BuildCall that
 * runs runImageBuild.
 */
#include "builder-shim/BuilderService.h"

namespace buildershim {

BuilderService::BuilderService(BuildahSetup buildah, BuilderPaths paths)
    : buildah_(std::move(buildah)), paths_(std::move(paths)) {}

grpc::ServerUnaryReactor* BuilderService::Info(grpc::CallbackServerContext* context,
                                               const proto::InfoRequest*, proto::InfoResponse*) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerBidiReactor<proto::ClientStream, proto::ServerStream>* BuilderService::PerformBuild(
    grpc::CallbackServerContext* context) {
  // The lambda holds its own copies of the settings, so a running build does not reach back into
  // the service object for them.
  return new BuildCall(
      context, [buildah = buildah_, paths = paths_](ClientExchange& client, const Metadata& metadata) {
        return runImageBuild(client, metadata, buildah, paths);
      });
}

}  // namespace buildershim
