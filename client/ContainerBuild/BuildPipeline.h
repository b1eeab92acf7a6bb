// The client's side of a build's packet stream: reads the builder's packets
// one at a time, gives each to the first handler that accepts it and lets
// that handler answer on the outbound stream. A packet no handler takes is
// dropped. The first error (of the packet source, an accept or a handle)
// ends the run; the outbound stream is finished on every way out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "ContainerBuild/BuildConfig.h"
#include "ContainerBuild/BuildPipelineHandler.h"

namespace ContainerBuild {

class BuildPipeline {
 public:
  // The next packet; none at the end of the stream. Throws the stream's error.
  using Receiver = std::function<std::optional<proto::ServerStream>()>;

  // The context files, the content proxy, the image resolver and the output
  // relay, tried in that order. The context synchroniser's refusal of the
  // directory passes out.
  explicit BuildPipeline(const BuildConfig& config);
  explicit BuildPipeline(std::vector<std::shared_ptr<BuildPipelineHandler>> handlers)
      : handlers_(std::move(handlers)) {}

  const std::vector<std::shared_ptr<BuildPipelineHandler>>& handlers() const { return handlers_; }

  // A stop request ends the run with VantrelExtras::CancellationError at the
  // next check (after a packet arrives, before each accept and each handle).
  void run(const PacketSender& sender, const Receiver& receiver, std::stop_token stop = {});

 private:
  std::vector<std::shared_ptr<BuildPipelineHandler>> handlers_;
};

}  // namespace ContainerBuild
