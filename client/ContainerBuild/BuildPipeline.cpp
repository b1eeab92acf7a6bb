/*
 * Builds the handler list from a build's configuration and drives packets through it on the
 * caller's thread. The content proxy and the image resolver are given the same content store, and
 * the list's order settles who gets a packet that two handlers would accept.
 */
#include "ContainerBuild/BuildPipeline.h"

#include "ContainerBuild/BuildFSSync.h"
#include "ContainerBuild/BuildImageResolver.h"
#include "ContainerBuild/BuildRemoteContentProxy.h"
#include "ContainerBuild/BuildStdio.h"
#include "VantrelExtras/CancellationError.h"

namespace ContainerBuild {

BuildPipeline::BuildPipeline(const BuildConfig& config) {
  handlers_.push_back(std::make_shared<BuildFSSync>(config.contextDir));
  handlers_.push_back(std::make_shared<BuildRemoteContentProxy>(config.contentStore));
  handlers_.push_back(std::make_shared<BuildImageResolver>(config.contentStore, config.quiet, config.output(),
                                                           config.pull, config.containerSystemConfig));
  handlers_.push_back(std::make_shared<BuildStdio>(config.quiet, config.output()));
}

void BuildPipeline::run(const PacketSender& sender, const Receiver& receiver, std::stop_token stop) {
  const auto checkCancellation = [&stop] {
    if (stop.stop_requested()) throw VantrelExtras::CancellationError();
  };
  try {
    while (auto packet = receiver()) {
      checkCancellation();
      for (const auto& handler : handlers_) {
        checkCancellation();
        if (!handler->accept(*packet)) continue;
        checkCancellation();
        handler->handle(sender, *packet);
        break;
      }
    }
  } catch (...) {
    // Whoever drains the outbound stream waits for its end, as the writer thread in
    // Builder::build() does, so the stream is finished before the error goes on to the caller.
    sender.finish();
    throw;
  }
  sender.finish();
}

}  // namespace ContainerBuild
